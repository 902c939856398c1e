/*
 * Computes SHA-256 through OpenSSL, from bytes handed over in pieces or from a whole open file. A
 * `Sha256` starts its context in the constructor, takes any number of update() calls and gives its
 * digest once through hex_digest(). sha256_file() drives one such object block by block, with the
 * caller's two checks around each read.
 */
#include "base/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

namespace launcher {

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Only allocation can fail here; treat it as the allocation failure it is.
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // OpenSSL sets `length` to the real digest size, 32 bytes here, which become 64 characters.
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  return to_lower_hex(std::span(digest, length));
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first: 0xa7 gives "a", then "7".
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

Result<FileDigest> sha256_file(int fd, const ReadCheck& before_read, const BlockCheck& on_block) {
  constexpr std::size_t block_size = 64 * 1024;
  std::vector<std::uint8_t> buffer(block_size);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint: a failure changes nothing
  Sha256 hasher;
  std::uint64_t offset = 0;
  while (true) {
    if (before_read) {
      if (auto ready = before_read(); !ready) return std::unexpected(ready.error());
    }
    // pread() takes its own offset, so the descriptor's position neither matters nor moves.
    const ssize_t read = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    // An interrupted read is tried again at the same offset, after `before_read` has run once
    // more.
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return std::unexpected(LauncherError::from_io_error(errno));
    const std::span<const std::uint8_t> block(buffer.data(), static_cast<std::size_t>(read));
    if (on_block) {
      // An error here keeps the block out of the hash; on the empty last block it withholds the
      // digest.
      if (auto accepted = on_block(block, offset); !accepted) return std::unexpected(accepted.error());
    }
    if (block.empty()) return FileDigest{hasher.hex_digest(), offset};
    hasher.update(block);
    offset += block.size();
  }
}

}  // namespace launcher
