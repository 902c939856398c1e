/*
 * Checks how stop requests travel from a sender to the controls that running work consults.
 * JobControl::create() yields both ends of one shared cell: sender.stop() sets a mode, and the
 * control exposes it through value(), stop_signal() and ensure_running(). What has been seen is
 * tracked per copy, so a control and its copy are waited on separately. Moving the sender into a
 * local that dies at once stands for losing it.
 */
#include "queue/job_control.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using launcher::download::JobControl;
using launcher::download::StopMode;

namespace {
auto soon() { return launcher::runtime::Clock::now() + 1ms; }
}  // namespace

TEST(JobControl, StopRequestsAndTheirOrder) {
  struct Case {
    std::vector<StopMode> stops;
    std::uint8_t value;
    const char* code;
  };
  // Cancel outranks pause in either order: pause then cancel gives 2, and cancel then pause stays
  // at 2.
  const std::vector<Case> cases = {
      {{}, 0, nullptr},
      {{StopMode::pause}, 1, "DOWNLOAD_PAUSED"},
      {{StopMode::cancel}, 2, "DOWNLOAD_CANCELED"},
      {{StopMode::pause, StopMode::cancel}, 2, "DOWNLOAD_CANCELED"},
      {{StopMode::cancel, StopMode::pause}, 2, "DOWNLOAD_CANCELED"},
  };
  for (const auto& c : cases) {
    auto [sender, control] = JobControl::create();
    for (const StopMode stop : c.stops) sender.stop(stop);
    EXPECT_EQ(control.value(), c.value);
    EXPECT_EQ(sender.value(), c.value);
    EXPECT_EQ(control.stop_signal().stop_requested(), !c.stops.empty());
    const auto running = control.ensure_running();
    if (c.code == nullptr) {
      EXPECT_TRUE(running);
    } else {
      // Must be an ASSERT, because error() is read next and needs a failed result.
      ASSERT_FALSE(running);
      EXPECT_EQ(running.error().code, c.code);
    }
  }
  auto [sender, control] = JobControl::create();
  sender.stop(StopMode::pause);
  EXPECT_EQ(control.ensure_running().error().message, "Instalação pausada. Os arquivos baixados foram preservados.");
  sender.stop(StopMode::cancel);
  EXPECT_EQ(control.ensure_running().error().message, "Instalação cancelada.");
}

TEST(JobControl, EachCopyWaitsForChangesItHasNotSeen) {
  auto [sender, control] = JobControl::create();
  JobControl copy = control;
  EXPECT_FALSE(control.wait_changed(soon()));

  sender.stop(StopMode::pause);
  EXPECT_EQ(control.value(), 1) << "reading does not count as seeing the change";
  EXPECT_TRUE(control.wait_changed(soon()));
  EXPECT_FALSE(control.wait_changed(soon())) << "a seen change is not seen again";
  EXPECT_TRUE(copy.wait_changed(soon())) << "every copy sees the change once";

  sender.stop(StopMode::cancel);
  EXPECT_TRUE(control.wait_changed(soon()));

  { auto gone = std::move(sender); }
  // The cancel was already seen above, so only the closed cell can end this wait; without that
  // wake-up the test would hang.
  EXPECT_TRUE(control.wait_changed(launcher::runtime::no_deadline)) << "a closed cell ends every wait";
}

TEST(JobControl, DroppingTheSenderStopsTransfersButAnUnstoppableControlNeverChanges) {
  auto [sender, control] = JobControl::create();
  { auto gone = std::move(sender); }
  EXPECT_TRUE(control.stop_signal().stop_requested());
  // The signal fires while the value stays 0, so the value alone does not reveal a lost sender.
  EXPECT_EQ(control.value(), 0);

  JobControl unstoppable = JobControl::unstoppable();
  EXPECT_FALSE(unstoppable.wait_changed(soon()));
  EXPECT_FALSE(unstoppable.stop_signal().stop_requested());
  EXPECT_TRUE(unstoppable.ensure_running());
}
