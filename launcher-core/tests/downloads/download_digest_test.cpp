/*
 * Compares StreamDigest with one plain SHA-256 over the same bytes, wherever the bytes are cut
 * into pieces. The stream helper feeds the first part from a file and the rest from memory, then
 * finishes the digest, and the tests vary the size and the cut. The remaining cases cover a file
 * shorter than asked for, a callback that refuses to go on, and a thread that cannot be started.
 */
#include "downloads/download_digest.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "downloads/download_verify_internal.hpp"
#include "support/store_fixture.hpp"
#include "support/thread_fail_shim.hpp"

namespace launcher::download_http {
namespace {

constexpr std::size_t block = 1 << 20;

std::string bytes_of(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 977 term breaks the period of 256 that i * 131 alone would have, so one block's bytes
  // differ from the next block's and a swapped or repeated block changes the hash. For example,
  // byte 0 is 0, byte 1 is 131, and byte 977 is 244 where the first term alone gives 243.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return bytes;
}

std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string sha256_of(std::string_view text) {
  Sha256 hash;
  hash.update(span_of(text));
  return hash.hex_digest();
}

// Feeds `kept` bytes from a file first, as a resumed transfer does, then the rest in uneven chunks.
FileDigest stream(const std::string& bytes, std::size_t kept, const std::filesystem::path& dir) {
  const auto path = dir / "kept.part";
  { std::ofstream(path, std::ios::binary) << bytes.substr(0, kept) << "beyond the kept length"; }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  StreamDigest digest;
  const auto fed = digest.update_from_file(fd, kept, [] { return Result<void>{}; });
  ::close(fd);
  EXPECT_EQ(fed.value_or(0), kept);
  // A step of 7919 does not divide a block: with nothing kept, 132 steps reach byte 1,045,308, so
  // the next piece crosses the boundary at 1,048,576.
  for (std::size_t at = kept; at < bytes.size(); at += 7919)
    digest.update(span_of(bytes).subspan(at).first(std::min<std::size_t>(7919, bytes.size() - at)));
  EXPECT_EQ(std::string(digest.opening().begin(), digest.opening().end()),
            bytes.substr(0, std::min(bytes.size(), html_sniff_limit)));
  return digest.finish();
}

TEST(StreamDigest, MatchesOneHashOfTheSameBytesAcrossBlocks) {
  store_fixture::TempLibrary dir;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{513}, block - 1, block, block + 1, 10 * block + 7}) {
    const auto bytes = bytes_of(size);
    // The cuts put all bytes in memory, split them, or put all in the file; for 10 blocks and 7
    // bytes the split falls at 3,495,255, inside the fourth block.
    for (const std::size_t kept : {std::size_t{0}, size / 3, size}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(kept) + " kept");
      const auto digest = stream(bytes, kept, dir.root());
      EXPECT_EQ(digest.size, size);
      EXPECT_EQ(digest.sha256, sha256_of(bytes));
    }
  }
}

TEST(StreamDigest, KeptBytesEndAtTheFileEndOrAStop) {
  store_fixture::TempLibrary dir;
  const auto path = dir.root() / "short.part";
  // The unnamed stream closes at the end of this statement, so its five bytes are written before
  // the file is opened for reading.
  std::ofstream(path, std::ios::binary) << "short";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  StreamDigest shorter;
  EXPECT_EQ(shorter.update_from_file(fd, 100, [] { return Result<void>{}; }).value_or(0), 5u);
  StreamDigest stopped;
  const auto refused = stopped.update_from_file(fd, 5, [] { return fail(codes::DOWNLOAD_CANCELED, "stop"); });
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, codes::DOWNLOAD_CANCELED);
}

TEST(StreamDigest, HashesInLineWhenItsThreadCannotStart) {
  const auto arm = thread_fail_shim::arm_function();
  if (arm == nullptr) GTEST_SKIP() << "runs with tools/thread-fail-shim preloaded";
  const auto bytes = bytes_of(3 * block + 5);
  // Armed before the digest exists, so the failure hits whichever point of its life starts the
  // thread.
  arm(1);
  StreamDigest digest;
  digest.update(span_of(bytes));
  EXPECT_EQ(digest.finish().sha256, sha256_of(bytes));
}

}  // namespace
}  // namespace launcher::download_http
