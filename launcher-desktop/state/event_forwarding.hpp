#pragma once
// Carries the download manager's and the session manager's broadcasts to the page, and tells the page
// to reload its state ("runtime-resync") when a forwarder missed events.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/detached_thread.hpp"
#include "state/shell_port.hpp"

namespace launcher::desktop {

inline constexpr char runtime_resync_event[] = "runtime-resync";

// One emit of `payload_json`; a failure is written to standard error and otherwise dropped.
void emit_or_report(ShellPort& port, std::string_view event, std::string_view payload_json);

// Until the channel closes: every event under `event_name`, "runtime-resync" once per report of missed
// events, then the oldest event still held.
template <class Event>
void forward_events(const Shell& shell, typename runtime::Broadcast<Event>::Receiver receiver,
                    std::string_view event_name) {
  for (;;) {
    auto next = receiver.recv(runtime::StopSignal{});
    if (!next) return;
    if (std::holds_alternative<runtime::Missed>(*next)) {
      emit_or_report(*shell.port, runtime_resync_event, "null");
      continue;
    }
    auto payload = json::write(std::get<Event>(*next));
    if (!payload) {
      std::fprintf(stderr, "Event delivery failed: %s\n", payload.error().message.c_str());
      continue;
    }
    emit_or_report(*shell.port, event_name, *payload);
  }
}

// Starts `forward_events` on a thread of its own and returns at once. The thread is detached: the
// process ends through an exit that runs no static destructors. "LOCAL_TASK_FAILED" when no thread
// could start.
template <class Event>
Result<void> spawn_event_forwarder(Shell shell, typename runtime::Broadcast<Event>::Receiver receiver,
                                   std::string event_name) {
  if (!runtime::start_detached(
          [shell = std::move(shell), receiver = std::move(receiver), name = std::move(event_name)]() mutable {
            forward_events<Event>(shell, std::move(receiver), name);
          })) {
    return std::unexpected(runtime::local_task_failed());
  }
  return {};
}

}  // namespace launcher::desktop
