#pragma once
// The SHA-256 of an artifact computed while its bytes arrive: the transfer hands over each chunk as it
// writes it, and a thread of the digest's own hashes the blocks filled before meanwhile, so receiving
// and hashing overlap and the finished file is never read back. The state lives only in memory: an attempt
// that resumes a partial file feeds its kept bytes from the file first.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/sha256.hpp"
#include "downloads/download_verify.hpp"
#include "runtime/joined_thread.hpp"

namespace launcher::download_http {

class StreamDigest {
 public:
  // Starts the hashing thread; without one to spare, every block is hashed in line.
  StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;
  ~StreamDigest();

  // Copies the bytes; a full block goes to the hashing thread, waiting while `queued_blocks` wait there.
  void update(std::span<const std::uint8_t> bytes);
  // Feeds the open file's bytes from its first up to `length` or its end, `before_read` running before
  // every read; gives how many were fed. A failed read is "FILESYSTEM_ERROR".
  Result<std::uint64_t> update_from_file(int fd, std::uint64_t length, const ReadCheck& before_read);
  // The first bytes fed, at most `html_sniff_limit`: all the HTML check of the whole file looks at.
  std::span<const std::uint8_t> opening() const { return opening_; }
  // The digest and count of every byte fed; the digest is spent afterwards.
  FileDigest finish();

 private:
  void hand_over();
  void work();

  Sha256 hasher_;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> opening_;
  using Block = std::vector<std::uint8_t>;
  Block filling_;  // the block being filled by the caller
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queued_;  // full blocks, oldest first
  std::vector<Block> spare_;  // hashed blocks, for the caller to fill again
  bool hashing_ = false;      // the thread holds a block it took from `queued_`
  bool closing_ = false;
  runtime::JoinedThread worker_;  // last: started once everything it uses exists
};

}  // namespace launcher::download_http
