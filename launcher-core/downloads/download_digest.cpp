/*
 * Gathers incoming bytes into blocks and hashes them in arrival order, on a second thread when one
 * could be started, so the caller can fill the next block meanwhile. The block being filled, the
 * opening bytes and the byte count belong to the caller alone; the queue, the spare blocks and the
 * two flags are shared under the mutex. One condition variable wakes both sides. Finishing comes
 * after the last update, because it ends the hash.
 */
#include "downloads/download_digest.hpp"
#include "downloads/download_verify_internal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace launcher::download_http {
namespace {

// Blocks of 1 MiB, and up to 8 of them waiting: a hashing thread that falls behind for a moment (a busy
// machine) does not hold up the transfer, and the memory stays small.
constexpr std::size_t block_size = 1 << 20;
constexpr std::size_t queued_blocks = 8;

}  // namespace

StreamDigest::StreamDigest() {
  filling_.reserve(block_size);
  // Without a thread `hand_over` hashes in line.
  if (auto started = runtime::start_joined([this] { work(); })) worker_ = std::move(*started);
}

StreamDigest::~StreamDigest() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void StreamDigest::update(std::span<const std::uint8_t> bytes) {
  if (opening_.size() < html_sniff_limit) {
    const auto head = bytes.first(std::min(bytes.size(), html_sniff_limit - opening_.size()));
    opening_.insert(opening_.end(), head.begin(), head.end());
  }
  size_ += bytes.size();
  while (!bytes.empty()) {
    // With 1,000,000 bytes in the block and 100,000 arriving, the first turn takes 48,576, which
    // fills the block and hands it over; the second puts the other 51,424 into the next block.
    const auto taken = bytes.first(std::min(bytes.size(), block_size - filling_.size()));
    filling_.insert(filling_.end(), taken.begin(), taken.end());
    bytes = bytes.subspan(taken.size());
    if (filling_.size() == block_size) hand_over();
  }
}

Result<std::uint64_t> StreamDigest::update_from_file(int fd, std::uint64_t length, const ReadCheck& before_read) {
  std::vector<std::uint8_t> buffer(block_size);
  std::uint64_t fed = 0;
  while (fed < length) {
    if (auto ready = before_read(); !ready) return std::unexpected(ready.error());
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - fed));
    // The read names its own offset, so the descriptor's file position is neither used nor moved.
    const ssize_t read = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(fed));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return std::unexpected(LauncherError::from_io_error(errno));
    if (read == 0) break;
    update(std::span(buffer.data(), static_cast<std::size_t>(read)));
    fed += static_cast<std::uint64_t>(read);
  }
  return fed;
}

FileDigest StreamDigest::finish() {
  if (!filling_.empty()) hand_over();
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the thread takes a block out before hashing it, and reading the
  // digest then would race with that last update.
  changed_.wait(lock, [this] { return queued_.empty() && !hashing_; });
  return {hasher_.hex_digest(), size_};
}

void StreamDigest::hand_over() {
  if (!worker_.joinable()) {
    hasher_.update(filling_);
    filling_.clear();
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queued_.size() < queued_blocks; });
  queued_.push_back(std::move(filling_));
  if (spare_.empty()) {
    filling_ = Block();
    filling_.reserve(block_size);
  } else {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  changed_.notify_all();
  // A spare block still holds the bytes hashed before; clearing drops them and keeps the capacity.
  filling_.clear();
}

void StreamDigest::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !queued_.empty() || closing_; });
    // Closing counts only once the queue is empty, so blocks already handed over are still hashed
    // before the thread leaves.
    if (queued_.empty()) return;
    Block block = std::move(queued_.front());
    queued_.pop_front();
    hashing_ = true;
    lock.unlock();
    hasher_.update(block);
    lock.lock();
    hashing_ = false;
    spare_.push_back(std::move(block));
    changed_.notify_all();
  }
}

}  // namespace launcher::download_http
