// The capture of an emulator's output into its session log, with the fake emulator.
#include <gtest/gtest.h>

#include <thread>

#include "os/managed_path.hpp"
#include "session_fixture.hpp"
#include "sessions/owned_process.hpp"
#include "sessions/session_log.hpp"

namespace launcher {
namespace {

using namespace session_fixture;

// What one capture left behind. `seconds_after_signal` runs from the process-ended signal to the
// return of the capture.
struct Captured {
  Result<void> result;
  std::string log;
  double seconds_after_signal = 0;
};

// Runs the fake emulator with `arguments`, captures its standard output, and fires the process-ended
// signal once it has exited.
Captured capture(const std::vector<std::string>& arguments) {
  TempFolder folder{"launcher-sessions"};
  auto emulator = owned_process::spawn_owned(fake_emulator(arguments));
  EXPECT_TRUE(emulator);
  auto file = managed_path::create_new_file(folder.path(), "stdout.log");
  EXPECT_TRUE(file);
  auto [sender, ended] = session::process_ended_signal();
  Captured captured{{}, {}, 0};
  // The capture must already be reading while the emulator runs: one that writes more than the
  // pipe holds cannot exit until someone drains it. The thread takes over the pipe and the file,
  // and its result is read only after the join.
  std::thread capturing([&, pipe = emulator->take_output(), file = std::move(*file), ended = ended]() mutable {
    captured.result = session::capture_session_output(std::move(pipe), std::move(file), std::move(ended));
  });
  EXPECT_TRUE(owned_process::wait_for_exit(*emulator, runtime::StopSignal{}));
  const auto fired = std::chrono::steady_clock::now();
  sender.fire();
  capturing.join();
  captured.seconds_after_signal = seconds_since(fired);
  // Read before returning, because the folder lasts only as long as this call.
  captured.log = read_file(folder.path() / "stdout.log");
  return captured;
}

// Spelled out here instead of taken from the session code, so that a change to the text in the log
// fails a test.
const std::string cap_marker = "\n[Launcher: log limitado a 4 MiB]\n";
const std::string open_marker = "\n[Launcher: captura encerrada com canais ainda abertos]\n";

TEST(SessionLog, MarkersAreTheirExactBytes) {
  EXPECT_EQ(cap_marker, session::log_cap_marker);
  EXPECT_EQ(cap_marker.size(), 34u);
  EXPECT_EQ(open_marker.size(), 56u);
}

TEST(SessionLog, OutputIsCappedAtFourMebibytes) {
  struct Case {
    long bytes;
    std::size_t file_size;
    bool marker;
  };
  // The marker appears once output reaches 4 MiB, even when nothing was cut: 4194303 bytes stay as
  // they are, while 4194304 become 4194304 + 34 = 4194338. Writing 64 MiB gives that same size.
  for (const Case c : {Case{0, 0, false}, Case{4194303, 4194303, false}, Case{4194304, 4194338, true},
                       Case{64L * 1024 * 1024, 4194338, true}}) {
    SCOPED_TRACE(c.bytes);
    // The emulator exits 0 only when every byte it wrote was taken: the pipe never blocked it for good.
    const auto captured = capture({"--stdout", std::to_string(c.bytes)});
    ASSERT_TRUE(captured.result) << captured.result.error().display();
    EXPECT_EQ(captured.log.size(), c.file_size);
    EXPECT_EQ(captured.log.ends_with(cap_marker), c.marker);
    // The first byte that is not an 'x' is the marker's newline, right after the capped output;
    // without a marker there is none.
    EXPECT_EQ(captured.log.find_first_not_of('x'), c.marker ? std::size_t{4194304} : std::string::npos);
  }
}

TEST(SessionLog, AStreamLeftOpenIsCutOffAboutOneSecondAfterTheEnd) {
  // The grandchild outlives the emulator with the output still open, so the pipe never reports its
  // end in time. The capture gives up about a second after the signal, keeps what it has and adds
  // the marker.
  const auto open = capture({"--stdout", "10", "--grandchild", "4000", "--exit", "0"});
  ASSERT_FALSE(open.result);
  EXPECT_EQ(open.result.error().code, "SESSION_LOG_OPEN");
  EXPECT_EQ(open.log, std::string(10, 'x') + open_marker);
  EXPECT_GT(open.seconds_after_signal, 0.9);
  EXPECT_LT(open.seconds_after_signal, 2.0);

  const auto both = capture({"--stdout", "5000000", "--grandchild", "4000", "--exit", "0"});
  ASSERT_FALSE(both.result);
  EXPECT_EQ(both.result.error().code, "SESSION_LOG_OPEN");
  // When both limits are met, the cap marker comes first, as it is written while output still
  // flows.
  EXPECT_EQ(both.log, std::string(4194304, 'x') + cap_marker + open_marker);
}

}  // namespace
}  // namespace launcher
