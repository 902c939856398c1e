#pragma once
// The headless runner as a child process that a test talks to line by line: it sends input lines
// and waits for the output lines it expects, in the order they come.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/pipe.hpp"
#include "os/process.hpp"
#include "support/temp_folder.hpp"

namespace launcher::desktop::test {

class HeadlessChild {
 public:
  // `environment` is added to the inherited one.
  HeadlessChild(const std::filesystem::path& data_dir, std::vector<std::string> options = {},
                std::vector<std::pair<std::string, std::string>> environment = {}) {
    os::ProcessCommand command;
    command.program = LAUNCHER_HEADLESS;
    command.arguments = {"--data-dir", data_dir.string()};
    command.arguments.insert(command.arguments.end(), options.begin(), options.end());
    command.input = command.output = command.error = os::Stdio::pipe;
    // Under ThreadSanitizer a race in the runner ends it, so its exit status tells the test.
    command.environment = std::move(environment);
    command.environment.emplace_back("TSAN_OPTIONS", "halt_on_error=1");
    process_.emplace(os::Process::spawn(command).value());
    input_ = process_->take_input();
    output_ = process_->take_output();
    error_ = process_->take_error();
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_TRUE(os::write_all(input_.fd(), std::as_bytes(std::span(text)), {}, deadline()));
  }
  void close_input() { input_ = {}; }
  // Ends the runner with SIGKILL, as a crash would, and reaps it; what it wrote stays readable.
  void kill() { EXPECT_TRUE(process_->kill_and_wait()); }

  // Sends one command with the next numeric id (1, 2, …) and returns its answer line.
  std::string ask(const std::string& cmd, const std::string& args = "{}") {
    const std::string id = std::to_string(++asked_);
    send(R"({"id":)" + id + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    return wait_for(R"({"id":)" + id + ",").value_or("");
  }

  // The first output line, read already or still to come, that `wanted` accepts. None when the output
  // ends first (or after a generous bound: a safety net against a hanging test).
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& wanted) {
    for (std::size_t i = 0; i < lines_.size() || read_line(); ++i) {
      if (wanted(lines_[i])) return lines_[i];
    }
    ADD_FAILURE() << "no such line in:\n" << joined();
    return std::nullopt;
  }
  std::optional<std::string> wait_for(const std::string& part) {
    return wait_for([&](const std::string& line) { return line.contains(part); });
  }

  // Reads the output to its end and returns the exit code (-1 when a signal ended the process).
  int finish() {
    while (read_line()) {
    }
    while (read_some(error_, error_text_)) {
    }
    const auto status = process_->wait({}, deadline()).value();
    if (!status) return -1;
    return status->code.value_or(-1);
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::string joined() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  const std::string& error_text() const { return error_text_; }
  // Where a line is among the output lines read so far; `lines().size()` when absent.
  std::size_t position(const std::string& part) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].contains(part)) return i;
    }
    return lines_.size();
  }

 private:
  static runtime::Clock::time_point deadline() { return runtime::Clock::now() + std::chrono::seconds(60); }

  bool read_some(const managed_path::OpenFile& file, std::string& into) {
    std::byte buffer[4096];
    const auto got = os::read_some(file.fd(), buffer, {}, deadline());
    if (!got || *got == 0) return false;
    into.append(reinterpret_cast<const char*>(buffer), *got);
    return true;
  }

  // One more whole line into `lines_`; false at the end of the output.
  bool read_line() {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        lines_.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        return true;
      }
      if (!read_some(output_, pending_)) return false;
    }
  }

  std::optional<os::Process> process_;
  managed_path::OpenFile input_, output_, error_;
  std::string pending_, error_text_;
  std::vector<std::string> lines_;
  int asked_ = 0;
};

// A fresh folder per test; the runner's data directory is "data" inside it.
class HeadlessTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return root_ / "data"; }

  const launcher::test::TempFolder temp_{"launcher-headless"};
  const std::filesystem::path root_ = temp_.path();
};

}  // namespace launcher::desktop::test
