#pragma once
// A shell port for tests of the command layer in-process: it records the page's events, can fail its
// emits, and leaves everything else undone.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "state/shell_port.hpp"

namespace launcher::desktop::test {

class RecordingPort : public ShellPort {
 public:
  std::expected<std::filesystem::path, std::string> data_dir() override { return std::unexpected("no data directory"); }
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    if (fail_when_ && fail_when_(payload_json)) return std::unexpected("the page is gone");
    emitted_.emplace_back(event, payload_json);
    return {};
  }
  void request_exit(int) override {}
  void message_dialog(std::string, std::string, std::function<void()>) override {}
  void focus_main_window() override {}
  void release_shell_resources() override {}
  void post_to_main(std::function<void()> work) override { work(); }
  runtime::BlockingPool& blocking_pool() override { return pool_; }

  // Emits whose payload `fails` picks fail from now on.
  void fail_emits_when(std::function<bool(std::string_view payload_json)> fails) {
    std::lock_guard lock(mutex_);
    fail_when_ = std::move(fails);
  }
  // Every successful emit so far: the event's name and its payload's JSON text.
  std::vector<std::pair<std::string, std::string>> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<bool(std::string_view)> fail_when_;
  std::vector<std::pair<std::string, std::string>> emitted_;
  runtime::BlockingPool pool_{2};
};

}  // namespace launcher::desktop::test
