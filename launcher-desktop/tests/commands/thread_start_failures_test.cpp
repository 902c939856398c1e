// Thread starts that fail as at the system's thread or memory limit, through the preloaded shim of
// tools/thread-fail-shim, in a real headless runner: each ends in an error that is reported, never in the
// end of the process.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "headless_child.hpp"
#include "update_server.hpp"

namespace launcher::desktop {
namespace {

const std::vector<std::pair<std::string, std::string>> with_shim{
    {"LD_PRELOAD", THREAD_FAIL_SHIM},
    // The shim comes before the sanitizer's runtime in the library order, on purpose.
    {"ASAN_OPTIONS", "verify_asan_link_order=0"}};

class ThreadStartFailures : public test::HeadlessTest {
 protected:
  std::vector<std::string> updater_options() const {
    return {"--ca-file", channel_.ca_file().string(), "--updater-settings", channel_.settings().dump()};
  }
  updates::test::UpdateChannel channel_;
};

// The nth thread start of the process fails, for each n in turn until a run has no nth start, with the
// input ended at once: the setup then fails with its line and exit 1, or the runner says so and exits 1,
// or it gets ready and closes, with exit 0 or, when the shutdown could not run, its dialog, taken as
// closed at the end of the input, and exit 1.
TEST_F(ThreadStartFailures, EachStartEndsInAnErrorOrGoesOn) {
  const std::string refused = "thread-fail-shim: a thread start refused\n";
  const std::string setup_failed = "Failed to setup app: error encountered during setup hook: ";
  const std::string input_failed = "launcher-headless: the thread that reads standard input could not start\n";
  std::vector<std::string> setup_errors;
  bool input_reached = false, dialog_seen = false;
  for (long nth = 1;; ++nth) {
    ASSERT_LT(nth, 100) << "every start refused";
    std::vector<std::string> options = updater_options();
    options.insert(options.end(), {"--fail-thread-start", std::to_string(nth)});
    test::HeadlessChild child(data_dir(), options, with_shim);
    child.close_input();
    const int status = child.finish();
    std::string error = child.error_text();
    const auto said = error.find(refused);
    if (said == std::string::npos) break;
    error.erase(said, refused.size());
    if (child.position(R"({"ready":true})") < child.lines().size()) {
      const bool dialog = child.position(R"({"dialog":)") < child.lines().size();
      dialog_seen = dialog_seen || dialog;
      EXPECT_EQ(status, dialog ? 1 : 0) << "thread " << nth << "\n" << child.joined() << error;
      EXPECT_EQ(child.lines().back(), dialog ? R"({"exit":1})" : R"({"exit":0})") << "thread " << nth;
      continue;
    }
    EXPECT_EQ(status, 1) << "thread " << nth << "\n" << error;
    EXPECT_EQ(child.lines().size(), 0u) << "thread " << nth << "\n" << child.joined();
    if (error == input_failed) {
      input_reached = true;
      continue;
    }
    ASSERT_TRUE(error.starts_with(setup_failed)) << "thread " << nth << "\n" << error;
    setup_errors.push_back(error.substr(setup_failed.size()));
  }
  EXPECT_TRUE(input_reached);
  // Among the starts after "ready": the shutdown's own thread, whose failure is told in the dialog.
  EXPECT_TRUE(dialog_seen);
  // The two event forwarders are the setup's first thread starts.
  ASSERT_GE(setup_errors.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(setup_errors[i], "LOCAL_TASK_FAILED: Não foi possível concluir a operação local.\n");
  }
}

// The command's own thread is the first start of an update command and its watcher the second: a
// watcher that cannot start fails that command as its other failures do, and the next one works.
TEST_F(ThreadStartFailures, AnUpdateCommandWhoseWatcherCannotStartFailsAndTheApplicationGoesOn) {
  channel_.serve_release();
  test::HeadlessChild child(data_dir(), updater_options(), with_shim);
  ASSERT_TRUE(child.wait_for(R"({"ready":true})")) << child.error_text();
  struct Case {
    std::string cmd, failure, success;
  };
  for (const auto& c : {Case{"update_check", "UPDATE_CHECK_FAILED", R"("phase":"available")"},
                        Case{"update_download", "UPDATE_DOWNLOAD_FAILED", R"("phase":"ready")"}}) {
    child.send(R"({"control":"fail-thread-start","nth":1})");
    EXPECT_TRUE(child.ask(c.cmd).contains(R"("err":{"code":"LOCAL_TASK_FAILED")")) << child.joined();
    child.send(R"({"control":"fail-thread-start","nth":2})");
    EXPECT_TRUE(child.ask(c.cmd).contains(R"("err":{"code":")" + c.failure + "\"")) << child.joined();
    const auto state = child.ask("update_state");
    EXPECT_TRUE(state.contains(R"("phase":"failed")") && state.contains(c.failure)) << state;
    EXPECT_TRUE(child.ask(c.cmd).contains(c.success)) << child.joined();
  }
  child.close_input();
  EXPECT_EQ(child.finish(), 0) << child.error_text();
}

}  // namespace
}  // namespace launcher::desktop
