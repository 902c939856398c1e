// The emulator commands through the headless runner: preparation, registration, one preparation at a
// time, its cancel and the shutdown's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "package_fixture.hpp"

namespace launcher::desktop {
namespace {

using namespace emulator_test;

// Each call of run() starts a new runner process on the same data folder, so what one run prepares
// or registers is there for the next run of the same test.
class EmulatorCommands : public PackageTest {
 protected:
  // The variable is set in this process because the shell and the runner that run() starts inherit
  // its environment.
  void SetUp() override {
    PackageTest::SetUp();
    ::setenv("LAUNCHER_PE_RUNNER", FAKE_EMULATOR, 1);
    ppsspp =
        reviewed(make_package("ppsspp.zip", "zip", {{"PPSSPP.exe", ppsspp_exe}}, "ppsspp-windows-1.20.4", "PPSSPP.exe"),
                 "PPSSPP", "1.20.4", ppsspp_exe);
    // RetroArch answers its version question only after two seconds: long enough to be stopped.
    const std::string slow_retroarch =
        binary_fixtures::fake_emulator_program("--sleep\n2000\n--print\nVersion: 1.22.2");
    retroarch = reviewed(
        make_package("retroarch.zip", "zip", {{"retroarch.exe", slow_retroarch}}, "retroarch-test", "retroarch.exe"),
        "RetroArch", "1.22.2", std::nullopt);
    // The suffix gives the core bytes of its own, and so a hash that differs from that of the
    // plain executable.
    const std::string core = binary_fixtures::pe_executable() + "core";
    fceumm = reviewed(
        make_package("fceumm.zip", "zip", {{"fceumm_libretro.dll", core}}, "fceumm-test", "fceumm_libretro.dll"),
        "fceumm", "1", core);
    // Written only after reviewed() has changed the packages, since the runner reads their names,
    // versions and hashes from this file.
    write_file(dir / "list.json", json::write(std::vector{ppsspp, retroarch, fceumm}).value());
  }

  // Works on a copy and changes only the name, the version and, if given, the binary's hash; the
  // id and the archive's own fields stay as make_package set them.
  static EmulatorPackage reviewed(EmulatorPackage package, std::string name, std::string version,
                                  std::optional<std::string> binary) {
    package.name = std::move(name);
    package.version = std::move(version);
    // Without a binary, as for RetroArch, the hash from make_package stays.
    if (binary) package.binary_sha256 = sha256_text(*binary);
    return package;
  }

  // Any name other than the first two gives fceumm, so a misspelled name does not fail here.
  const EmulatorPackage& named(const std::string& name) const {
    return name == "ppsspp" ? ppsspp : name == "retroarch" ? retroarch : fceumm;
  }

  // A preparation that imports "in/<name>.zip" for each name.
  std::string prepare_line(int id, const std::string& profile, const std::vector<std::string>& names) const {
    // The JSON is joined by hand without escaping: names and paths must hold no quotes or
    // backslashes.
    std::string sources;
    for (const auto& name : names) {
      if (!sources.empty()) sources += ",";
      sources +=
          "{\"packageId\":\"" + named(name).id + "\",\"source\":\"" + (dir / "in" / (name + ".zip")).string() + "\"}";
    }
    return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"emulator_package_prepare\",\"args\":{\"profileId\":\"" +
           profile + "\",\"sources\":[" + sources + "]}}";
  }

  // Feeds `lines` to a runner on the data root and returns what it wrote.
  std::string run(const std::vector<std::string>& lines) const {
    std::ofstream in(dir / "in.jsonl");
    for (const auto& line : lines) in << line << "\n";
    // Closing flushes the lines to disk; the shell below could otherwise feed the runner a cut
    // input.
    in.close();
    // The paths go unquoted into a shell command, so the test folder must have no spaces in its
    // path.
    const std::string command = std::string(LAUNCHER_HEADLESS) + " --data-dir " + (dir / "data").string() +
                                " --package-list " + (dir / "list.json").string() + " < " +
                                (dir / "in.jsonl").string() + " > " + (dir / "out.jsonl").string() + " 2>/dev/null";
    // std::system returns once the runner has ended, so the output is complete when read. A failed
    // check here does not stop the test, and the output is still returned.
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
    return read_file(dir / "out.jsonl");
  }

  static inline const std::string ppsspp_exe = binary_fixtures::fake_emulator_program("--exit\n3");
  EmulatorPackage ppsspp, retroarch, fceumm;
};

// Looks for each part anywhere in the output, so neither the order of the answers nor extra lines
// matter.
void expect_lines(const std::string& out, std::initializer_list<std::string> expected) {
  for (const auto& part : expected) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
}

// The end of the input closes the application: quick commands get time to end before it.
constexpr char settle[] = R"({"control":"sleep","ms":1500})";

TEST_F(EmulatorCommands, PreparationAndManualRegistration) {
  // A cancel while nothing runs does not reach the next preparation.
  const std::string prepared = run({R"({"id":1,"cmd":"emulator_package_cancel"})", R"({"control":"sleep","ms":50})",
                                    prepare_line(2, "psp", {"ppsspp"}), settle});
  const std::string exe = (storage.root / "emulators/packages" / ppsspp.id / ppsspp.sha256 / "content/PPSSPP.exe");
  expect_lines(prepared, {R"({"id":1,"ok":null})", R"({"id":2,"ok":{"profileId":"psp","binary":")" + exe +
                                                       R"(","core":null,"version":"1.20.4")"});

  // Id 4 differs from the accepted id 3 by one trailing space in the version and by leaving out
  // the core. Id 5 has the wrong type and fails while the arguments are read, with a plain text
  // error; id 6 is well formed, so the command itself refuses the empty list with a code.
  const std::string registered = run(
      {R"({"id":3,"cmd":"emulator_register","args":{"profileId":"psp","binary":")" + exe +
           R"(","core":null,"version":"1.20.4"}})",
       R"({"id":4,"cmd":"emulator_register","args":{"profileId":"psp","binary":")" + exe + R"(","version":"1.20.4 "}})",
       R"({"id":5,"cmd":"emulator_package_prepare","args":{"profileId":"psp","sources":"x"}})",
       R"({"id":6,"cmd":"emulator_package_prepare","args":{"profileId":"psp","sources":[]}})", settle});
  expect_lines(registered, {R"({"id":3,"ok":{"profileId":"psp")", R"({"id":4,"err":{"code":"EMULATOR_VERSION")",
                            R"({"id":5,"err":"invalid args `sources` for command `emulator_package_prepare`: )",
                            R"({"id":6,"err":{"code":"PACKAGE_SELECTION")"});
}

// The listing as the page reads it, and an import the profile does not know.
TEST_F(EmulatorCommands, ProfileListingAndSystemFileImport) {
  write_file(dir / "bios.bin", "not a known system file");
  const std::string import = R"({"profileId":"psx","source":")" + (dir / "bios.bin").string() + R"("})";
  // The listing passes no gate: it runs once the preparation has answered.
  expect_lines(run({prepare_line(1, "psp", {"ppsspp"}), settle}), {R"({"id":1,"ok":{"profileId":"psp")"});
  const std::string out =
      run({R"({"id":2,"cmd":"emulator_profiles"})", R"({"id":3,"cmd":"system_file_import","args":)" + import + "}",
           R"({"id":4,"cmd":"system_file_import","args":{"profileId":"psx"}})", settle});
  // The closing "]}" ties the first "canConfigure" check to the last profile of the listing.
  expect_lines(out, {R"({"id":2,"ok":[{"profile":{"id":"nes",)", R"("canConfigure":false}]})",
                     R"({"id":3,"err":{"code":"SYSTEM_FILE_UNKNOWN","message":"O tamanho e o hash deste arquivo não )"
                     R"(correspondem a um arquivo de sistema conhecido do perfil."}})",
                     R"({"id":4,"err":"invalid args `source` for command `system_file_import`: )"});
  // PPSSPP, registered by its preparation, still has no configuration of its own to open.
  const auto psp = out.find(R"({"profile":{"id":"psp",)");
  // Must stop the test here: substr below throws if the entry was not found.
  ASSERT_NE(psp, std::string::npos) << out;
  // Cuts from this entry to the start of the next one, which leaves the separating comma at the
  // end; the last check counts on it.
  const auto entry = out.substr(psp, out.find(R"({"profile":)", psp + 1) - psp);
  EXPECT_TRUE(entry.contains(R"("registration":{"profileId":"psp",)")) << entry;
  EXPECT_TRUE(entry.ends_with(R"("canConfigure":false},)")) << entry;
}

TEST_F(EmulatorCommands, OnePreparationAtATimeAndItsCancel) {
  // RetroArch needs 2000 ms to answer. The second preparation comes after about 500 ms and the
  // cancel after about 600 ms, so both meet the first one still running.
  const std::string out = run({prepare_line(1, "nes", {"retroarch", "fceumm"}), R"({"control":"sleep","ms":500})",
                               prepare_line(2, "psp", {"ppsspp"}), R"({"control":"sleep","ms":100})",
                               R"({"id":3,"cmd":"emulator_package_cancel"})"});
  // The refused preparation does not disturb the running one: the cancel that follows still ends
  // id 1.
  expect_lines(
      out,
      {R"({"id":2,"err":{"code":"PACKAGE_BUSY","message":"Aguarde a preparação do emulador em andamento."}})",
       R"({"id":3,"ok":null})", R"({"id":1,"err":{"code":"DOWNLOAD_CANCELED","message":"Instalação cancelada."}})"});
}

TEST_F(EmulatorCommands, TheShutdownStopsARunningPreparation) {
  // The close comes about 500 ms into the 2000 ms wait, with no cancel command sent. The
  // preparation behind it shows that new work is refused from then on.
  const std::string out = run({prepare_line(1, "nes", {"retroarch", "fceumm"}), R"({"control":"sleep","ms":500})",
                               R"({"control":"close"})", prepare_line(2, "psp", {"ppsspp"})});
  expect_lines(out, {R"({"id":1,"err":{"code":"DOWNLOAD_CANCELED","message":"Instalação cancelada."}})",
                     R"({"id":2,"err":{"code":"APP_CLOSING")", R"({"exit":0})"});
}

}  // namespace
}  // namespace launcher::desktop
