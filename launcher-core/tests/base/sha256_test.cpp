/*
 * Checks the file digest: its value and size, the order in which its two optional callbacks run,
 * and how a failure from a callback or from the read comes back. Temporary files provide the
 * descriptors, left at their end so that a digest taken from the current position would come out
 * as that of an empty file.
 */
#include "base/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace launcher {
namespace {

// An unlinked temporary file holding `bytes`, left positioned at its end.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    // Closing the stream also closes its descriptor, so a duplicate is taken first. It keeps the
    // nameless file alive until the destructor closes it.
    fd_ = ::dup(::fileno(file));
    std::fclose(file);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

TEST(Sha256File, KnownDigestsWhateverThePosition) {
  const struct {
    std::string bytes;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Spans many 64 KiB reads and ends inside one.
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    TempFile file(c.bytes);
    const auto digest = sha256_file(file.fd());
    ASSERT_TRUE(digest) << digest.error().display();
    EXPECT_EQ(digest->sha256, c.digest);
    EXPECT_EQ(digest->size, c.bytes.size());
  }
}

// 150000 bytes are two full reads of 65536 and one of 18928, as 2 * 65536 + 18928 = 150000. The
// end is found by a fourth read that returns nothing, and both callbacks run for that one too,
// with offset 150000 and size 0.
TEST(Sha256File, ChecksRunAroundEveryReadAndEndIt) {
  TempFile file(std::string(150'000, 'x'));
  std::vector<std::string> seen;
  const auto before = [&]() -> Result<void> {
    seen.push_back("read");
    return {};
  };
  const auto block = [&](std::span<const std::uint8_t> bytes, std::uint64_t offset) -> Result<void> {
    seen.push_back(std::to_string(offset) + "+" + std::to_string(bytes.size()));
    return {};
  };
  ASSERT_TRUE(sha256_file(file.fd(), before, block));
  EXPECT_EQ(seen, (std::vector<std::string>{"read", "0+65536", "read", "65536+65536", "read", "131072+18928", "read",
                                            "150000+0"}));

  int reads = 0;
  const auto stop_at_second = [&]() -> Result<void> {
    // The first read goes ahead and the second is stopped; the callback's own error code must
    // reach the caller unchanged.
    if (++reads == 2) return fail(codes::DOWNLOAD_PAUSED, "Pausado.");
    return {};
  };
  const auto stopped = sha256_file(file.fd(), stop_at_second);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, codes::DOWNLOAD_PAUSED);
}

TEST(Sha256File, ReadFailureIsFilesystemError) {
  // No open file has descriptor -1, so the very first read fails.
  const auto digest = sha256_file(-1);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().code, codes::FILESYSTEM_ERROR);
}

}  // namespace
}  // namespace launcher
