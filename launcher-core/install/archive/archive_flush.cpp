#include <fcntl.h>
#include <unistd.h>

#include "install/archive/archive_internal.hpp"

namespace launcher::archive {

namespace {

// Enough concurrent flushes for the journal to group many files per commit, and a bound on the
// descriptors the extraction keeps open while they wait.
constexpr std::size_t flush_threads = 8;
constexpr std::size_t max_open_files = 64;

}  // namespace

bool flush_to_disk(int fd) { return ::fsync(fd) == 0; }

Result<void> ExtractionContext::flush(managed_path::OpenFile file) {
  if (flusher_ != nullptr) return flusher_->submit(std::move(file));
  if (!flush_file(file.fd())) return std::unexpected(filesystem_error());
  return {};
}

FileFlusher::FileFlusher(ExtractionContext& context) : context_(context) {
  for (std::size_t i = 0; i < flush_threads; ++i) {
    auto worker = runtime::start_joined([this] { work(); });
    if (!worker) {
      // Without threads of its own the context flushes each file as it finishes.
      stop_workers();
      return;
    }
    workers_.push_back(std::move(*worker));
  }
  context_.flusher_ = this;
}

FileFlusher::~FileFlusher() {
  stop_workers();
  context_.flusher_ = nullptr;
}

Result<void> FileFlusher::submit(managed_path::OpenFile file) {
  // Only a head start for the flush below, which reports any failure of the writeback.
  ::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  std::unique_lock lock(mutex_);
  room_.wait(lock, [this] { return open_ < max_open_files || failed_; });
  if (failed_) return std::unexpected(filesystem_error());
  queue_.push_back(Pending{context_.files_.size(), std::move(file)});
  ++open_;
  lock.unlock();
  queued_.notify_one();
  return {};
}

Result<void> FileFlusher::finish(Result<void> extracted) {
  stop_workers();
  if (!failed_) return extracted;
  context_.files_.resize(*failed_);
  return std::unexpected(filesystem_error());
}

void FileFlusher::work() {
  for (;;) {
    std::unique_lock lock(mutex_);
    queued_.wait(lock, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const bool flushed = context_.flush_file(pending.file.fd());
    pending.file = managed_path::OpenFile();
    lock.lock();
    --open_;
    if (!flushed && (!failed_ || pending.index < *failed_)) failed_ = pending.index;
    lock.unlock();
    room_.notify_one();
  }
}

void FileFlusher::stop_workers() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  queued_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace launcher::archive
