/*
 * Checks that a stop requested through one copy of a StopSignal wakes a wait on another, that a
 * wait without a stop ends at its deadline, and that callbacks follow their subscription.
 */
#include "runtime/stop_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using launcher::runtime::StopSignal;

TEST(StopSignal, WaitIsWokenByStopFromAnotherThread) {
  StopSignal signal;
  std::thread stopper([copy = signal] { copy.request_stop(); });
  // The deadline is far away: only the stop can end this wait.
  EXPECT_TRUE(signal.wait_for(1h));
  stopper.join();
}

TEST(StopSignal, WaitWithoutStopEndsAtDeadline) {
  StopSignal signal;
  EXPECT_FALSE(signal.wait_for(1ms));
  EXPECT_FALSE(signal.stop_requested());
}

TEST(StopSignal, WakeCallbacksRunOnceAndOnlyWhileSubscribed) {
  StopSignal signal;
  int kept = 0;
  int dropped = 0;
  auto subscription = signal.on_stop([&] { ++kept; });
  {
    // The subscription ends with this scope, before the stop, so its callback must not run.
    auto gone = signal.on_stop([&] { ++dropped; });
  }
  signal.request_stop();
  // A second request changes nothing: `kept` stays at 1.
  signal.request_stop();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = signal.on_stop([&] { ++late; });
  EXPECT_EQ(late, 1) << "subscribing to a stopped signal runs the callback at once";
}
