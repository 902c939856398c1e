#pragma once
// The stand-in shell of the headless runner: its main thread is a queue of work, its page is standard
// output, its dialog waits for a "dialog-closed" line or the end of the input.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "state/shell_port.hpp"

namespace launcher::headless {

// One JSON object per line on standard output, whole lines only, flushed at once.
void write_line(const std::string& line);

class HeadlessPort : public desktop::ShellPort {
 public:
  explicit HeadlessPort(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  std::expected<std::filesystem::path, std::string> data_dir() override { return data_dir_; }
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  void request_exit(int code) override;
  void message_dialog(std::string title, std::string text, std::function<void()> on_closed) override;
  void focus_main_window() override {}
  void release_shell_resources() override;
  void post_to_main(std::function<void()> work) override;
  runtime::BlockingPool& blocking_pool() override { return pool_; }

  void set_shell(desktop::Shell shell) { shell_ = std::move(shell); }
  void fail_emits(bool on) { fail_emits_ = on; }
  // The user closes the open dialog; nothing without one.
  void close_dialog();
  // The end of standard input: nobody is left to close a dialog, so the open one and every later one
  // are taken as closed.
  void end_input();
  // The main thread: runs posted work until the process ends.
  [[noreturn]] void run();

  // Commands in flight; the exit waits until each has been answered.
  void command_started();
  void command_answered();

 private:
  [[noreturn]] void exit_process(int code);

  std::filesystem::path data_dir_;
  desktop::Shell shell_;
  runtime::BlockingPool pool_{8};
  std::atomic<bool> fail_emits_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  std::function<void()> dialog_closed_;
  bool input_ended_ = false;
  int commands_in_flight_ = 0;
};

}  // namespace launcher::headless
