#pragma once
// An X server of the test's own (Xvfb), optionally with a window manager (openbox) on it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "os/pipe.hpp"
#include "os/process.hpp"

namespace launcher::session_fixture {

// An X server of the test's own, and optionally a window manager on it; DISPLAY points at it meanwhile.
class XServer {
 public:
  explicit XServer(bool window_manager) {
    // Xvfb picks a free display itself and writes its number once it accepts connections. Without
    // -noreset it resets when its last client leaves and refuses connections meanwhile.
    os::ProcessCommand server;
    server.program = "Xvfb";
    server.arguments = {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    server.output = os::Stdio::pipe;
    server.error = os::Stdio::null;
    server_.emplace(os::Process::spawn(server).value());
    const auto output = server_->take_output();
    std::string number;
    std::array<std::byte, 16> buffer;
    while (!number.ends_with('\n')) {
      auto got =
          os::read_some(output.fd(), buffer, runtime::StopSignal{}, runtime::Clock::now() + std::chrono::seconds(10));
      if (!got || *got == 0) break;
      number.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    EXPECT_TRUE(number.ends_with('\n')) << "Xvfb did not start";
    display_ = ":" + number.substr(0, number.size() - 1);
    ::setenv("DISPLAY", display_.c_str(), 1);
    if (window_manager) {
      os::ProcessCommand manager;
      manager.program = "openbox";
      manager.error = os::Stdio::null;
      manager.output = os::Stdio::null;
      manager_.emplace(os::Process::spawn(manager).value());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  ~XServer() { ::unsetenv("DISPLAY"); }

 private:
  std::string display_;
  std::optional<os::Process> server_;
  std::optional<os::Process> manager_;  // declared last: ends before the server
};

}  // namespace launcher::session_fixture
