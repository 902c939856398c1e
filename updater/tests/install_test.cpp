// The installer start with a recording starter: package recognition, where the installer is put, its
// command line, the before-exit hook and what a failed start leaves behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "minisign_tool.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_writer.hpp"
#include "updater/install.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using launcher::test::make_zip;
using launcher::test::ZipMember;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The MSI packages in these tests begin with these eight bytes; the format test shows that the
// first seven are not enough.
const std::string msi_signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// What a start did, in order: "start", "hook", "exit".
struct Recorder {
  std::vector<std::string> steps;
  std::vector<InstallerCommand> commands;
  std::vector<std::string> debug;
  std::function<Outcome<void>(const InstallerCommand&)> runner;  // a real start, after the recording
  std::string installer_bytes;                                   // read at the start, while the file is certainly there

  // The callbacks hold `this`, so the recorder must stay where it is while the returned value is
  // in use. Assigning `recorder = {}` keeps the address and is therefore fine. With no `runner`
  // set, a start counts as successful; `exit_process` only notes the step, so the test process
  // goes on.
  InstallerStart how() {
    return {.start = [this](const InstallerCommand& command) -> Outcome<void> {
              // Noted before the runner is called, so that a start that fails still appears in
              // `steps`.
              steps.push_back("start");
              commands.push_back(command);
              // Read before the runner, because a failed start removes the folder. For an MSI
              // package `program` is msiexec and not the package, so the bytes tell something only
              // for executables.
              installer_bytes = test::read_file(command.program);
              if (runner) return runner(command);
              return {};
            },
            .exit_process = [this] { steps.push_back("exit"); },
            .debug = [this](std::string_view line) { debug.emplace_back(line); }};
  }
};

// The installer's folders go into a temporary folder of the test's own.
class InstallerStartTest : public testing::Test {
 protected:
  // Without a mode `settings.windows` is left untouched, which lets a test see the default
  // behaviour.
  Update make_update(std::optional<WindowsUpdateInstallMode> mode = std::nullopt, bool relaunch = true) {
    Update update;
    update.version = "1.0.13";
    update.context.app_name = "Launcher";
    // The first entry is the program itself and is not handed on to the installer. The last one
    // contains a space, so the expected command lines also show the quoting.
    update.context.process_args = {"/opt/launcher/launcher", "--minimized", "two words"};
    update.context.relaunch_after_install = relaunch;
    if (mode) update.context.settings.windows = WindowsConfig{{}, *mode};
    update.context.before_exit = [this] { recorder.steps.push_back("hook"); };
    return update;
  }

  // The entries of the temporary directory, by name.
  std::vector<std::string> temp_entries(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      names.push_back(fs::relative(entry.path(), folder).string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // `temp_` has to be declared before `tmpdir_`, whose initializer reads its path. TMPDIR then
  // leads the installer's folders here, where the tests can look for leftovers.
  const launcher::test::TempFolder temp_{"installer-start"};
  const launcher::test::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  Recorder recorder;
};

// `MZ` is enough for an executable, a zip needs its full four-byte mark, and an MSI needs eight
// bytes. A zip mark may also follow a leading `PK00`, but there only `PK\3\4` counts: `PK00PK\5\6`
// is refused.
TEST(PackageFormat, FirstBytesDecide) {
  struct Case {
    std::string bytes;
    std::optional<PackageFormat> format;
  } cases[] = {
      {"MZ", PackageFormat::Nsis},
      {"MZ\x90\x00rest", PackageFormat::Nsis},
      {"MX", std::nullopt},
      {"M", std::nullopt},
      {"", std::nullopt},
      {"PK\3\4", PackageFormat::Zip},
      {"PK\5\6", PackageFormat::Zip},
      {"PK\7\x08", PackageFormat::Zip},
      {"PK\3", std::nullopt},
      {"PK00PK\3\4", PackageFormat::Zip},
      {"PK00PK\5\6", std::nullopt},
      {msi_signature, PackageFormat::Msi},
      {msi_signature.substr(0, 7), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto format = detect_package_format(bytes(c.bytes));
    if (c.format) {
      EXPECT_EQ(format, *c.format) << testing::PrintToString(c.bytes);
    } else {
      // ASSERT and not EXPECT, since the next line reads the error, which exists only when
      // detection failed.
      ASSERT_FALSE(format) << testing::PrintToString(c.bytes);
      EXPECT_EQ(format.error().kind(), ErrorKind::InvalidInstallerFormat);
    }
  }
}

// Quotes are put around an argument that is empty, contains a space or tab, or starts with a
// slash. Backslashes are doubled only in front of a quote, including the closing one: `C:\dir\`
// stays as it is, while `C:\my dir\` becomes `"C:\my dir\\"`. In `a\"b` the one backslash becomes
// two and the quote gets another, giving three in a row.
TEST(InstallerQuoting, NsisArgument) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"/flag", R"("/flag")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(nsis_argument(argument), quoted) << argument;
}

// The result is placed inside the quoted LAUNCHAPPARGS value, so each surrounding quote is written
// twice and a quote within the argument four times: `a"b` becomes `""a""""b""`. For an argument
// that starts with a dash and has an equals sign, only the part after the first `=` is quoted;
// without the dash the whole argument is. An invalid UTF-8 byte becomes U+FFFD.
TEST(InstallerQuoting, MsiPropertyArgument) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("""")"},
      {"plain", "plain"},
      {"two words", R"(""two words"")"},
      {R"(a"b)", R"(""a""""b"")"},
      {"-key=a value", R"(-key=""a value"")"},
      {"-key=a=b c", R"(-key=""a=b c"")"},
      {"key=a value", R"(""key=a value"")"},
      {"bad\xFF byte", "\"\"bad\xEF\xBF\xBD byte\"\""},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(msi_property_argument(argument), quoted) << argument;
  EXPECT_EQ(quote_path("/tmp/a b.msi"), "\"/tmp/a b.msi\"");
}

TEST_F(InstallerStartTest, BareNsisInstallerIsWrittenStartedAndKept) {
  const std::string package = "MZ" + std::string(1000, 'x');
  const auto update = make_update();
  ASSERT_TRUE(update.install(bytes(package), recorder.how()));

  ASSERT_EQ(recorder.commands.size(), 1u);
  const fs::path program = recorder.commands[0].program;
  const auto folder = program.parent_path().filename().string();
  EXPECT_EQ(program.parent_path().parent_path(), temp_.path());
  // The prefix is 24 characters long, so a length of 30 leaves six more after it.
  EXPECT_TRUE(folder.starts_with("Launcher-1.0.13-updater-") && folder.size() == 30) << folder;
  EXPECT_EQ(program.filename(), "Launcher-1.0.13-installer.exe");
  // These bytes were read during the start, so the file was complete before the installer was
  // launched.
  EXPECT_EQ(recorder.installer_bytes, package);
  EXPECT_EQ(recorder.commands[0].parameters, R"(/P /UPDATE /R /ARGS --minimized "two words")");
  // The installer runs from these files: nothing is removed, and the hook runs only after the start.
  EXPECT_TRUE(fs::exists(program));
  EXPECT_EQ(recorder.steps, (std::vector<std::string>{"start", "hook", "exit"}));
  EXPECT_EQ(recorder.debug, (std::vector<std::string>{"Executing updater " + program.string() +
                                                          " with parameters: " + recorder.commands[0].parameters,
                                                      "running on_before_exit hook"}));
}

// No mode gives the same switches as Passive. BasicUi has neither `/P` nor `/S` and also leaves
// out `/R`, yet it still passes `/ARGS`. Without relaunch both `/R` and `/ARGS` disappear, since
// there is no program start to hand arguments to.
TEST_F(InstallerStartTest, NsisParametersPerModeAndRelaunch) {
  using enum WindowsUpdateInstallMode;
  struct Case {
    std::optional<WindowsUpdateInstallMode> mode;
    bool relaunch;
    std::string parameters;
  } cases[] = {
      {std::nullopt, true, R"(/P /UPDATE /R /ARGS --minimized "two words")"},
      {Passive, true, R"(/P /UPDATE /R /ARGS --minimized "two words")"},
      {Quiet, true, R"(/S /UPDATE /R /ARGS --minimized "two words")"},
      {BasicUi, true, R"(/UPDATE /ARGS --minimized "two words")"},
      {Passive, false, "/P /UPDATE"},
      {Quiet, false, "/S /UPDATE"},
      {BasicUi, false, "/UPDATE"},
  };
  for (const auto& c : cases) {
    auto update = make_update(c.mode, c.relaunch);
    update.context.installer_args = {"/D=C:\\Program Files\\Launcher"};  // appended as it stands
    // Cleared in each round, so that `commands.at(0)` is the command of this case and not of the
    // first one.
    recorder = {};
    ASSERT_TRUE(update.install(bytes("MZ"), recorder.how()));
    EXPECT_EQ(recorder.commands.at(0).parameters, c.parameters + " /D=C:\\Program Files\\Launcher");
  }
}

TEST_F(InstallerStartTest, MsiCommandLineWithAndWithoutSystemRoot) {
  // The same update is installed twice, with SYSTEMROOT set and then unset. When set, it gives the
  // full path of msiexec; otherwise the bare program name is used.
  auto update = make_update(WindowsUpdateInstallMode::Quiet);
  update.context.installer_args = {"/l*v log.txt"};
  ::setenv("SYSTEMROOT", "C:\\Windows", 1);
  ASSERT_TRUE(update.install(bytes(msi_signature + "data"), recorder.how()));
  ::unsetenv("SYSTEMROOT");
  ASSERT_TRUE(update.install(bytes(msi_signature + "data"), recorder.how()));

  ASSERT_EQ(recorder.commands.size(), 2u);
  EXPECT_EQ(recorder.commands[0].program, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(recorder.commands[1].program, "msiexec.exe");
  const auto& parameters = recorder.commands[0].parameters;
  // The parameters begin with `/i "`, so the opening quote is at index 3 and the search for the
  // closing one starts at 4. If that is found at 40, the length is 40 - 3 + 1 = 38, which takes in
  // both quotes.
  const auto path = parameters.substr(3, parameters.find('"', 4) - 3 + 1);
  EXPECT_TRUE(path.ends_with("/Launcher-1.0.13-installer.msi\"")) << parameters;
  EXPECT_EQ(parameters,
            "/i " + path +
                R"( /quiet /promptrestart /l*v log.txt AUTOLAUNCHAPP=True LAUNCHAPPARGS="--minimized ""two words""")");
}

// An installer counts only at the top of the archive and with a lower-case extension. Members that
// would lead outside the folder, and links (mode 0120777 marks a symbolic link), make the archive
// itself invalid, which is a different error from finding no installer.
TEST_F(InstallerStartTest, ZipPackagesUnderThePathRules) {
  struct Case {
    std::string name;
    std::vector<ZipMember> members;
    std::optional<ErrorKind> error;
  } cases[] = {
      {"installer at the top", {{"docs/readme.txt", "r"}, {"setup.exe", "MZzip"}}, std::nullopt},
      {"only in a subfolder", {{"bin/setup.exe", "MZ"}}, ErrorKind::InstallerNotInArchive},
      {"upper-case extension", {{"SETUP.EXE", "MZ"}}, ErrorKind::InstallerNotInArchive},
      {"parent folder", {{"../x.exe", "MZ"}}, ErrorKind::ZipArchive},
      {"absolute path", {{"/x.exe", "MZ"}}, ErrorKind::ZipArchive},
      {"link", {{"x.exe", "/etc/passwd", 0120777}}, ErrorKind::ZipArchive},
  };
  for (const auto& c : cases) {
    recorder = {};
    const auto outcome = make_update().install(bytes(make_zip(c.members)), recorder.how());
    if (c.error) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().kind(), *c.error) << c.name << ": " << outcome.error().display();
      EXPECT_TRUE(recorder.steps.empty()) << c.name;
      // A refused archive leaves not even an empty folder behind.
      EXPECT_TRUE(fs::is_empty(temp_.path())) << c.name;
    } else {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().display();
      // Nothing was written beside the one temporary folder.
      ASSERT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1) << c.name;
      const auto folder = fs::directory_iterator(temp_.path())->path();
      EXPECT_EQ(recorder.commands.at(0).program, (folder / "setup.exe").string());
      EXPECT_EQ(recorder.installer_bytes, "MZzip");
      // The whole archive is unpacked, not just the installer, so files that the installer needs
      // beside it are there.
      EXPECT_EQ(temp_entries(folder), (std::vector<std::string>{"docs", "docs/readme.txt", "setup.exe"}));
      // A successful start keeps its folder. It is removed here because the next cases expect an
      // empty temporary directory.
      fs::remove_all(folder);
    }
  }
}

// A start that does not happen (the installer runner is not set, is empty or cannot be started) answers Io,
// does not run the hook and leaves nothing in the temporary directory, for every kind of package.
TEST_F(InstallerStartTest, FailedStartRemovesItsFolderAndSkipsHook) {
  // The installer inside the archive is an MSI, so the zip round also covers an MSI that was
  // unpacked first.
  const std::string zip = make_zip({{"docs/readme.txt", "r"}, {"setup.msi", msi_signature}});
  const struct Case {
    std::optional<std::string> runner;  // LAUNCHER_INSTALLER_RUNNER
    // Whether the message names the variable: it does when the setting is unset or empty, but not
    // when it holds a path that cannot be started.
    bool names_setting;
  } cases[] = {{std::nullopt, true}, {"", true}, {"/nonexistent/installer-runner", false}};
  for (const auto& c : cases) {
    const launcher::test::ScopedEnv setting("LAUNCHER_INSTALLER_RUNNER", c.runner);
    for (const auto& package : {"MZ" + std::string(1000, 'x'), msi_signature + "data", zip}) {
      const auto label = c.runner.value_or("(unset)") + ", " + testing::PrintToString(package.substr(0, 2));
      recorder = {};
      // Set after the reset above, which would otherwise clear it. The recorder notes the attempt
      // and then calls the real start, whose failure is passed on to `install`.
      recorder.runner = installer_runner_start().start;
      const auto outcome = make_update().install(bytes(package), recorder.how());
      ASSERT_FALSE(outcome) << label;
      EXPECT_EQ(outcome.error().kind(), ErrorKind::Io) << label;
      EXPECT_EQ(outcome.error().display().contains("LAUNCHER_INSTALLER_RUNNER"), c.names_setting) << label;
      // The attempt is the only step: neither the hook nor the exit follows a failed start.
      EXPECT_EQ(recorder.steps, std::vector<std::string>{"start"}) << label;
      EXPECT_EQ(temp_entries(temp_.path()), std::vector<std::string>{}) << label;
    }
  }
}

// The installer file cannot be written whole (here: the process may write files of 10 bytes at most).
TEST_F(InstallerStartTest, FailedWriteRemovesItsFolder) {
  struct FileSizeLimit {
    rlimit old{};
    // Member initializers run before the constructor's body, so the signal is already ignored when
    // the limit drops.
    void (*old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      // Only the soft limit is lowered. The hard limit stays, because a process without privileges
      // could not raise it again afterwards.
      const rlimit small{10, old.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, old_handler);
    }
  };
  for (const auto& package : {"MZ" + std::string(1000, 'x'), msi_signature + std::string(1000, 'd')}) {
    recorder = {};
    // The lambda keeps the limit to the installation alone: it is lifted before the assertions
    // run, whose own output might go to a file.
    const auto outcome = [&] {
      const FileSizeLimit limit;
      return make_update().install(bytes(package), recorder.how());
    }();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::Io) << outcome.error().display();
    // The write fails before the start is reached, so unlike a failed start this leaves no `start`
    // step.
    EXPECT_TRUE(recorder.steps.empty());
    EXPECT_EQ(temp_entries(temp_.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace updater
