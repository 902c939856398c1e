/*
 * Turns shell calls into JSON lines on standard output and runs posted work, in the order it was
 * posted, on the thread that calls run. mutex_ guards the work queue, the waiting dialog callback,
 * the end-of-input flag and the count of commands in flight, while changed_ wakes both run and a
 * waiting exit. An exit request is queued like other work; once granted, exit_process waits for
 * the count to reach zero, writes the exit line and ends the process.
 */
#include "headless_port.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/json.hpp"
#include "state/shutdown.hpp"

namespace launcher::headless {
namespace {

// message_dialog writes its line while holding mutex_, so code under this lock must not take
// mutex_ in turn.
std::mutex output_mutex;

std::string json_string(std::string_view text) {
  json::Writer writer;
  writer.string(text);
  return writer.take();
}

}  // namespace

void write_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::expected<void, std::string> HeadlessPort::emit(std::string_view event, std::string_view payload_json) {
  if (fail_emits_) return std::unexpected("the page is not listening");
  write_line("{\"event\":" + json_string(event) + ",\"payload\":" + std::string(payload_json) + "}");
  return {};
}

void HeadlessPort::request_exit(int code) {
  post_to_main([this, code] {
    const auto exit = desktop::on_run_event(shell_, {desktop::RunEvent::exit_requested, code});
    if (exit) exit_process(*exit);
  });
}

void HeadlessPort::message_dialog(std::string title, std::string text, std::function<void()> on_closed) {
  std::unique_lock lock(mutex_);
  // Written under the lock, so whatever its close brings comes after its line.
  write_line("{\"dialog\":{\"title\":" + json_string(title) + ",\"text\":" + json_string(text) + "}}");
  if (!input_ended_) {
    dialog_closed_ = std::move(on_closed);
    return;
  }
  // post_to_main locks mutex_ itself, and a std::mutex cannot be locked twice by one thread.
  lock.unlock();
  post_to_main(std::move(on_closed));
}

void HeadlessPort::close_dialog() {
  std::function<void()> closed;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but called after it, so the callback runs once and may itself open
    // another dialog.
    closed.swap(dialog_closed_);
  }
  if (closed) closed();
}

void HeadlessPort::end_input() {
  {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
  }
  close_dialog();
}

void HeadlessPort::release_shell_resources() { write_line(R"({"shell":"release_shell_resources"})"); }

void HeadlessPort::post_to_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  changed_.notify_all();
}

void HeadlessPort::run() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !work_.empty(); });
      next = std::move(work_.front());
      work_.pop_front();
    }
    // Runs without the lock, so the work can post more work.
    next();
  }
}

void HeadlessPort::command_started() {
  std::lock_guard lock(mutex_);
  ++commands_in_flight_;
}

void HeadlessPort::command_answered() {
  {
    std::lock_guard lock(mutex_);
    --commands_in_flight_;
  }
  changed_.notify_all();
}

void HeadlessPort::exit_process(int code) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return commands_in_flight_ == 0; });
  }
  write_line("{\"exit\":" + std::to_string(code) + "}");
  std::fflush(stderr);
  // Forwarders and command threads are detached: end without running static destructors under them.
  std::_Exit(code);
}

}  // namespace launcher::headless
