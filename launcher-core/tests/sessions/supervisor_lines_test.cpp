// The supervisor's line protocol over a real pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "sessions/session_supervisor.hpp"
#include "sessions/session_supervisor_internal.hpp"

namespace launcher {
namespace {

using session_supervisor::LineEnd;
using session_supervisor::LineReader;

// Sends raw bytes and whole events through a kernel pipe and checks what the supervisor's line
// reader makes of them. Bytes enter at the write end; read_event turns the next line into an event
// or an error, and code_of flattens that result to a string for comparison. A reader sees end of
// stream only once the write end is closed, so tests that read to the end close it first. Tests
// that must read while bytes are still arriving write from a second thread.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    reader = LineReader(managed_path::OpenFile(fds[0]));
    writer = managed_path::OpenFile(fds[1]);
  }
  // A failed ASSERT here returns from this helper alone; the calling test carries on.
  void write(const std::string& bytes) { ASSERT_TRUE(session_supervisor::write_bytes(writer.fd(), bytes)); }
  void close() { writer = managed_path::OpenFile(); }

  LineReader reader{managed_path::OpenFile()};
  managed_path::OpenFile writer;
};

std::string event_line(const std::string& json) { return json + "\n"; }

// Nothing holds the fresh StopSignal and no deadline is passed, so the wait depends on the pipe
// alone.
Result<std::optional<SupervisorEvent>> read_event(LineReader& reader) {
  return session_supervisor::read_supervisor_event(reader, runtime::StopSignal{});
}

// An empty string means "no error", which also covers a result that holds no event.
std::string code_of(const Result<std::optional<SupervisorEvent>>& result) { return result ? "" : result.error().code; }

TEST(SupervisorLines, LineLimitCountsTheNewlineAndConsumesExactlyOneByteMore) {
  Pipe pipe;
  // "Ready" padded with spaces to 65,535 bytes, then the newline: exactly the limit.
  std::string longest = "\"Ready\"" + std::string(65535 - 7, ' ') + "\n";
  // The 65,536 + 65,537 + 8 bytes exceed a Linux pipe's default 64 KiB, so writing them before
  // reading would block forever.
  std::thread writer([&] {
    pipe.write(longest);
    // One byte past the 65,536 limit. A reader that took one more would swallow the next line's
    // opening quote, and the read after the refusal would fail.
    pipe.write(std::string(65537, ' '));  // no newline within the limit
    pipe.write("\"Ready\"\n");
    pipe.close();
  });
  auto first = read_event(pipe.reader);
  ASSERT_EQ(code_of(first), "");
  EXPECT_TRUE(std::holds_alternative<SupervisorReady>(**first));
  EXPECT_EQ(code_of(read_event(pipe.reader)), "SESSION_SUPERVISOR");
  // The 65,537 refused bytes are gone; the rest of that stream starts the next line.
  auto after = read_event(pipe.reader);
  ASSERT_EQ(code_of(after), "");
  EXPECT_TRUE(std::holds_alternative<SupervisorReady>(**after));
  EXPECT_EQ(code_of(read_event(pipe.reader)), "SESSION_SUPERVISOR");  // end of stream
  writer.join();
}

TEST(SupervisorLines, ReaderTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string code;  // empty: an event
  };
  // Unknown keys inside a known variant are tolerated; an unknown variant, a second value or a
  // missing newline is not.
  const Case cases[] = {
      {"carriage return and newline", "\"Ready\"\r\n", ""},
      {"spawned", event_line(R"({"Spawned":{"pid":42}})"), ""},
      {"extra key inside a variant", event_line(R"({"Spawned":{"pid":42,"later":[1,{"a":2}]}})"), ""},
      {"two values on one line", event_line(R"("Ready" "Ready")"), "SESSION_SUPERVISOR"},
      {"unknown variant", event_line(R"({"Paused":{}})"), "SESSION_SUPERVISOR"},
      {"ends inside a line", "\"Ready\"", "SESSION_SUPERVISOR"},
      {"ends before any byte", "", "SESSION_SUPERVISOR"},
      {"garbage", "Ready\n", "SESSION_SUPERVISOR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    // These few bytes fit in the pipe's buffer, so no writer thread is needed.
    pipe.write(c.bytes);
    pipe.close();
    EXPECT_EQ(code_of(read_event(pipe.reader)), c.code);
  }
}

TEST(SupervisorLines, WrittenLinesAreCompactAndTheStopByteIsOneByte) {
  Pipe pipe;
  ASSERT_TRUE(session_supervisor::send_event(pipe.writer.fd(), SupervisorReady{}));
  ASSERT_TRUE(session_supervisor::send_event(pipe.writer.fd(), SupervisorError{{"EMULATOR_RUNNING", "aberto"}}));
  ASSERT_TRUE(session_supervisor::write_stop_byte(pipe.writer.fd()));
  pipe.close();
  std::string all;
  while (auto byte = pipe.reader.read_byte()) {
    // End of stream is a successful result holding no byte, unlike a read error, which ends the
    // loop condition itself.
    if (!*byte) break;
    all.push_back(static_cast<char>(**byte));
  }
  EXPECT_EQ(all, "\"Ready\"\n{\"Error\":{\"error\":{\"code\":\"EMULATOR_RUNNING\",\"message\":\"aberto\"}}}\nS");
}

// Writing to a pipe without a reader raises SIGPIPE, which kills a process by default, so the
// failure has to come back as an error instead.
TEST(SupervisorLines, AWriteToAGoneReaderFails) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const auto written = session_supervisor::write_stop_byte(fds[1]);
  ::close(fds[1]);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "FILESYSTEM_ERROR");
}

// A line written a byte at a time arrives whole however often the reading side gives up and waits again.
TEST(SupervisorLines, APartialLineSurvivesAbandonedWaits) {
  Pipe pipe;
  const std::string finished =
      R"({"Finished":{"session":{"id":"a","gameId":null,"purpose":"configuration","profileId":"nds",)"
      R"("startedAt":"t","endedAt":"u","exitCode":0,"exitSignal":null,"status":"exited","logPath":null,"error":null}}})"
      "\n";
  std::thread writer([&] {
    for (char byte : finished) {
      pipe.write(std::string(1, byte));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  int abandoned = 0;
  std::optional<SupervisorEvent> event;
  while (!event) {
    auto got = session_supervisor::read_supervisor_event(pipe.reader, runtime::StopSignal{},
                                                         runtime::Clock::now() + std::chrono::microseconds(200));
    // A wait that runs out of time is a success without an event, not an error.
    ASSERT_EQ(code_of(got), "");
    if (*got)
      event = std::move(**got);
    else
      ++abandoned;
  }
  writer.join();
  // About 200 bytes at 300 microseconds or more each take some 60 ms, room for up to 300 waits of
  // 200 microseconds; 20 leaves slack for coarse timers.
  EXPECT_GT(abandoned, 20);
  ASSERT_TRUE(std::holds_alternative<SupervisorFinished>(*event));
  EXPECT_EQ(std::get<SupervisorFinished>(*event).session.status, "exited");
}

}  // namespace
}  // namespace launcher
