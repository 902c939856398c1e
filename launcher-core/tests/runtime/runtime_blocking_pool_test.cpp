/*
 * Checks that work handed to a BlockingPool or to start_detached always gets a definite outcome:
 * the task's own value or error, or a LauncherError when it throws, is dropped by a closing pool
 * or gets no thread. The pool tests read that outcome through the handle spawn_blocking returns.
 * Tests of refused thread starts arm a preloaded shim just before the start that is to fail, and
 * skip themselves when it is not loaded.
 */
#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>

#include "runtime/detached_thread.hpp"
#include "support/thread_fail_shim.hpp"

using launcher::LauncherError;
using launcher::Result;
using namespace launcher::runtime;

TEST(BlockingPool, TaskResultsAndFailures) {
  BlockingPool pool(2);
  auto value = pool.spawn_blocking([]() -> Result<int> { return 42; });
  auto own_error = pool.spawn_blocking([]() -> Result<int> { return launcher::fail("GAME_NOT_FOUND", "x"); });
  auto thrown = pool.spawn_blocking([]() -> Result<int> { throw std::runtime_error("disk"); });
  const LauncherError sync_failed{"LOCAL_TASK_FAILED", "Não foi possível ler a biblioteca local."};
  // The second argument replaces the default error for a task that throws. What is thrown need not
  // be a std::exception, as the int here shows.
  auto thrown_named = pool.spawn_blocking([]() -> Result<void> { throw 1; }, sync_failed);

  EXPECT_EQ(value.get().value(), 42);
  EXPECT_EQ(own_error.get().error().code, "GAME_NOT_FOUND");
  EXPECT_EQ(thrown.get().error(), (LauncherError{"LOCAL_TASK_FAILED", "Não foi possível concluir a operação local."}));
  EXPECT_EQ(thrown_named.get().error(), sync_failed);
}

TEST(BlockingPool, TasksDroppedByAClosingPoolAreReportedAsFailed) {
  auto pool = std::make_unique<BlockingPool>(1);
  auto [release, released] = Oneshot<bool>::open();
  auto running = pool->spawn_blocking(
      [gate = std::move(released)]() mutable -> Result<bool> { return gate.recv(StopSignal{}).value_or(false); });
  auto queued = pool->spawn_blocking([]() -> Result<int> { return 1; });

  // Closing runs on a thread of its own because the started task waits at the gate, which opens
  // only further down; a destructor that waits for that task would otherwise block this thread for
  // good.
  std::thread closer([&pool] { pool.reset(); });
  // The only thread is busy, so the closing pool drops the queued task before it can run.
  EXPECT_EQ(queued.get().error().code, "LOCAL_TASK_FAILED");
  (void)std::move(release).send(true);
  closer.join();
  // The task that had started may have been dropped too, if the pool closed before it began.
  auto started = running.get();
  EXPECT_TRUE(!started || *started);
}

TEST(BlockingPool, ATaskWhoseThreadCannotStartFailsWithTheCallersError) {
  const auto arm = thread_fail_shim::arm_function();
  if (arm == nullptr) GTEST_SKIP() << "runs with tools/thread-fail-shim preloaded";
  BlockingPool pool(2);
  const LauncherError refresh_failed{"DOWNLOAD_MANAGER_STOPPED", "x"};
  arm(1);
  EXPECT_EQ(pool.spawn_blocking([]() -> Result<int> { return 1; }, refresh_failed).get().error(), refresh_failed);
  // The pool goes on: the next task gets its thread.
  EXPECT_EQ(pool.spawn_blocking([]() -> Result<int> { return 2; }).get().value(), 2);
}

TEST(DetachedThread, AThreadThatCannotStartLeavesItsWorkUnrunAndSaysSo) {
  const auto arm = thread_fail_shim::arm_function();
  if (arm == nullptr) GTEST_SKIP() << "runs with tools/thread-fail-shim preloaded";
  std::promise<void> ran;
  arm(1);
  // Had the refused start run its work after all, the second set_value would throw, since a
  // promise can be set only once.
  EXPECT_FALSE(start_detached([&ran] { ran.set_value(); }));
  auto next = ran.get_future();
  EXPECT_TRUE(start_detached([&ran] { ran.set_value(); }));
  // The closure holds `ran` by reference, so the test must not return before the detached thread
  // has set it.
  next.wait();
}
