#include "state/event_forwarding.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/records/session.hpp"
#include "test_port.hpp"

namespace launcher::desktop {
namespace {

using Emits = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t session_event_capacity = 64;  // as the session manager's channel

SessionEvent failure(int n) { return SessionFailed{{"SESSION_CLOSE_FAILED", "falha " + std::to_string(n)}}; }

std::string payload(int n) { return json::write(failure(n)).value(); }

// A receiver holding events 1 to `count` of a channel that is closed already.
runtime::Broadcast<SessionEvent>::Receiver published(int count) {
  auto sender = runtime::Broadcast<SessionEvent>::open(session_event_capacity);
  auto receiver = sender.subscribe();
  for (int n = 1; n <= count; ++n) sender.send(failure(n));
  return receiver;
}

// Runs the forwarder until its channel is closed and returns what reached the page.
Emits forward(runtime::Broadcast<SessionEvent>::Receiver receiver, const std::shared_ptr<test::RecordingPort>& port) {
  forward_events<SessionEvent>(Shell{nullptr, port}, std::move(receiver), "session-changed");
  return port->emitted();
}

// Events that a forwarder which is held up could not keep: one "runtime-resync", then the oldest events
// still held; a forwarder that keeps up never sends one, not even at its start.
TEST(ForwardEvents, ResyncOnlyAfterLostEvents) {
  struct Case {
    int published;
    int first_held;
    bool resync;
  };
  for (const auto& c : {Case{0, 1, false}, Case{3, 1, false}, Case{64, 1, false}, Case{70, 7, true}}) {
    Emits expected;
    if (c.resync) expected.emplace_back("runtime-resync", "null");
    for (int n = c.first_held; n <= c.published; ++n) expected.emplace_back("session-changed", payload(n));
    EXPECT_EQ(forward(published(c.published), std::make_shared<test::RecordingPort>()), expected) << c.published;
  }
}

// A failed emit is written to standard error, once per lost event, and the forwarder goes on.
TEST(ForwardEvents, FailedEmitsAreReportedAndSkipped) {
  auto port = std::make_shared<test::RecordingPort>();
  port->fail_emits_when([](std::string_view payload) { return !payload.contains("falha 3"); });
  testing::internal::CaptureStderr();
  const auto emitted = forward(published(3), port);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Event delivery failed: the page is gone\nEvent delivery failed: the page is gone\n");
  EXPECT_EQ(emitted, (Emits{{"session-changed", payload(3)}}));
}

// Published while the forwarder runs: whatever it loses, what reaches the page keeps the order of
// publication and ends with the last event.
TEST(ForwardEvents, ConcurrentPublisher) {
  auto port = std::make_shared<test::RecordingPort>();
  auto sender = runtime::Broadcast<SessionEvent>::open(session_event_capacity);
  std::thread forwarder([&, receiver = sender.subscribe()]() mutable {
    forward_events<SessionEvent>(Shell{nullptr, port}, std::move(receiver), "session-changed");
  });
  for (int n = 1; n <= 500; ++n) sender.send(failure(n));
  sender = {};
  forwarder.join();
  int last = 0;
  for (const auto& [event, json] : port->emitted()) {
    if (event == "runtime-resync") continue;
    const int n = std::stoi(json.substr(json.find("falha ") + 6));
    EXPECT_GT(n, last);
    last = n;
  }
  EXPECT_EQ(last, 500);
}

}  // namespace
}  // namespace launcher::desktop
