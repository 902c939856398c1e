#pragma once
// SHA-256 fed chunk by chunk while a file is written, so no file has to be read back to be recorded,
// and the one routine that hashes a whole file on disk.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

struct evp_md_ctx_st;

namespace launcher {

class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  // 64 lower-case hexadecimal digits; the state is spent afterwards.
  std::string hex_digest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

struct FileDigest {
  std::string sha256;      // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;  // the bytes read
};

// Each byte as two lower-case hexadecimal digits, in order; empty bytes give empty text.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// Runs before every read; its error ends the hashing (a stop request, for instance).
using ReadCheck = std::function<Result<void>()>;
// Sees each block as read, before it is hashed, and the empty block that marks the end of the file.
using BlockCheck = std::function<Result<void>(std::span<const std::uint8_t> block, std::uint64_t offset)>;

// Reads the open file from its first byte to its end in one pass of 64 KiB reads, whatever its
// position, and hashes it. A failed read is "FILESYSTEM_ERROR"; a check's error is returned as it is.
Result<FileDigest> sha256_file(int fd, const ReadCheck& before_read = {}, const BlockCheck& on_block = {});

}  // namespace launcher
