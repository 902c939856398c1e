// A configuration session started from the page, and the window's close or SIGTERM while it runs.
#include <signal.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "window_fixture.hpp"

namespace launcher::desktop::window_test {
namespace {

constexpr std::string_view configure_script = R"JS(
  window.addEventListener("DOMContentLoaded", async () => {
    const handler = bridge.registerCallback((envelope) => print({ delivered: envelope }));
    await bridge.invoke("plugin:event|listen", { event: "session-changed", target: { kind: "Any" }, handler });
    await call("emulator_configure", { profileId: "gamecube" });
  });
)JS";

// A configuration session of the registered fake emulator is told to the page in its envelope; a close
// of the window through the window manager, or SIGTERM, while it runs stops it and ends the process with
// 0, and a second one during that shutdown changes nothing.
TEST_F(LauncherWindow, CloseOrSigtermStopsARunningConfigurationSession) {
  register_fake_dolphin();
  const auto script = write_script(probe_script_of(configure_script));
  struct Way {
    std::string name;
    std::function<void(const os::Process&, const std::string& window)> close;
  };
  const std::vector<Way> ways{
      // openbox's Alt+F4 sends WM_DELETE_WINDOW, as the title bar's close button does. The shutdown
      // takes a fraction of a second here, so each second request follows its first at once.
      {"window manager",
       [](const os::Process&, const std::string& window) {
         output_of("xdotool windowactivate --sync " + window +
                   " key --clearmodifiers alt+F4 key --clearmodifiers alt+F4");
       }},
      {"SIGTERM",
       [](const os::Process& process, const std::string&) {
         ::kill(process.id(), SIGTERM);
         std::this_thread::sleep_for(10ms);
         ::kill(process.id(), SIGTERM);
       }},
  };
  for (int n = 1; const auto& way : ways) {
    SCOPED_TRACE(way.name);
    fs::remove(emulator_window());
    auto probe = start(LAUNCHER_PROBE, n, {}, probe_environment(script));
    const auto window = window_of(probe);
    ASSERT_FALSE(window.empty()) << read_file(err(n));
    nlohmann::json answer, delivered;
    ASSERT_TRUE(wait_until([&] {
      for (auto& line : json_lines(n)) {
        if (line.contains("name")) answer = line;
        if (line.contains("delivered") && delivered.is_null()) delivered = line["delivered"];
      }
      return !answer.is_null() && !delivered.is_null() && read_file(emulator_window()) == "open\n";
    })) << read_file(out(n))
        << read_file(err(n));
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["purpose"], "configuration");
    EXPECT_EQ(answer["ok"]["profileId"], "gamecube");
    EXPECT_EQ(answer["ok"]["status"], "running");
    EXPECT_EQ(delivered["event"], "session-changed");
    EXPECT_TRUE(delivered["id"].is_number_integer());
    EXPECT_EQ(delivered["payload"], answer["ok"]);
    if (n == 1) screenshot("configuration-session");

    way.close(probe, window);
    const auto status = wait_exit(probe);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << read_file(err(n));
    EXPECT_EQ(read_file(emulator_window()), "closed politely\n");
    const auto id = answer["ok"]["id"].get<std::string>();
    EXPECT_EQ(sql("SELECT status FROM play_sessions WHERE id='" + id + "'"), "stopped");
    ++n;
  }
}

}  // namespace
}  // namespace launcher::desktop::window_test
