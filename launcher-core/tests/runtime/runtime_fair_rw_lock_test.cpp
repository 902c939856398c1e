/*
 * Checks that readers share the lock, that a writer excludes them, and that a waiting writer holds
 * back readers who come later. The tests hold a guard while rival threads queue, and probe the
 * lock with a deadline already passed, which succeeds only if it can be taken at once. Assigning
 * an empty guard releases the held one.
 */
#include "runtime/fair_rw_lock.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace launcher::runtime;

namespace {

// Returns once a writer is queued: from then on a new reader cannot get in, even though only
// readers hold the lock.
void wait_until_a_writer_queues(FairRwLock& lock) {
  for (;;) {
    auto probe = lock.read(StopSignal{}, Clock::now());
    if (!probe) {
      ASSERT_EQ(probe.error(), WaitError::timed_out);
      return;
    }
    std::this_thread::yield();
  }
}

}  // namespace

TEST(FairRwLock, ReadersShareAndAWriterExcludes) {
  FairRwLock lock;
  auto first = lock.read(StopSignal{});
  auto second = lock.read(StopSignal{}, Clock::now());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lock.write(StopSignal{}, Clock::now()).error(), WaitError::timed_out);
  *first = {};
  *second = {};
  auto writer = lock.write(StopSignal{}, Clock::now());
  ASSERT_TRUE(writer);
  EXPECT_EQ(lock.read(StopSignal{}, Clock::now()).error(), WaitError::timed_out);
}

TEST(FairRwLock, WaitingWriterGoesBeforeLaterReaders) {
  FairRwLock lock;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string who) {
    std::lock_guard guard(order_mutex);
    order.push_back(std::move(who));
  };

  auto holder = lock.read(StopSignal{});
  ASSERT_TRUE(holder);
  std::thread writer([&] {
    // The guard is still held while the name is noted, so `order` follows the order in which the
    // lock was granted.
    auto guard = lock.write(StopSignal{});
    note("writer");
  });
  // Without this wait the reader could share the lock with `holder` before the writer had queued.
  wait_until_a_writer_queues(lock);
  std::thread reader([&] {
    auto guard = lock.read(StopSignal{});
    note("reader");
  });
  *holder = {};
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(FairRwLock, StoppedWriterLeavesTheQueueAndLetsReadersIn) {
  FairRwLock lock;
  auto holder = lock.read(StopSignal{});
  StopSignal stop;
  std::thread writer([&] { EXPECT_EQ(lock.write(stop).error(), WaitError::stopped); });
  wait_until_a_writer_queues(lock);
  stop.request_stop();
  writer.join();
  // `holder` still reads, so this succeeds only if the stopped writer no longer holds back new
  // readers.
  EXPECT_TRUE(lock.read(StopSignal{}, Clock::now()));
}
