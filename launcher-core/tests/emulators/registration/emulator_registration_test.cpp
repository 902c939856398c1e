// Stored registrations, the version probe, the registration procedure and the checks of a registration.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "catalog/sqlite.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "emulators/registration/emulator_registration_internal.hpp"
#include "registration_fixture.hpp"
#include "support/inherited_descriptors.hpp"

namespace launcher::emulator {
namespace {

using namespace emulator_test;
using emulator_install::PreparedPackage;

// Reads the stored text directly, without the parsing of load_registration. Each row's first
// column is followed by a newline, which is why the expected JSON below ends in one.
std::string sql_text(const LibraryStore& store, const char* query) {
  auto connection = store::open_store_connection(store).value();
  auto statement = connection.prepare(query).value();
  std::string rows;
  while (statement.step().value()) rows += std::string(statement.text(0).value()) + "\n";
  return rows;
}

std::int64_t row_count(const LibraryStore& store) {
  auto connection = store::open_store_connection(store).value();
  auto statement = connection.prepare("SELECT COUNT(*) FROM emulator_registrations").value();
  EXPECT_TRUE(statement.step().value());
  return statement.integer(0).value();
}

// Writes the JSON past save_registration, so a test can store text that the program itself would
// not produce. The row is always the one of nes.
void put_row(const LibraryStore& store, std::string_view json) {
  auto connection = store::open_store_connection(store).value();
  ASSERT_TRUE(connection.prepare("INSERT INTO emulator_registrations VALUES ('nes', ?1)").value().bind(1, json).run());
}

class StoredRegistrationTest : public RegistrationTest {};

TEST_F(StoredRegistrationTest, ThePathsAreWrittenAsPlainUtf8WithEscapedBackslashes) {
  // The values cover what the writer has to treat specially: backslashes, a letter outside ASCII,
  // a tab, a control character and an optional that is not set.
  const EmulatorRegistration registration{.profile_id = "nes",
                                          .binary = "C:\\Jogos\\Emuladores\\São\\retroarch.exe",
                                          .core = "C:\\cores\\fceumm_libretro.dll",
                                          .version = "1.22.2",
                                          .binary_sha256 = std::string(64, 'a'),
                                          .core_sha256 = std::string(64, 'b'),
                                          .core_identity_verified = true,
                                          .memstick_directory = std::nullopt,
                                          .data_directory = "tab\there\x01"};
  ASSERT_TRUE(save_registration(storage, registration));
  EXPECT_EQ(
      sql_text(storage.store, "SELECT registration_json FROM emulator_registrations"),
      "{\"profileId\":\"nes\",\"binary\":\"C:\\\\Jogos\\\\Emuladores\\\\São\\\\retroarch.exe\",\"core\":"
      "\"C:\\\\cores\\\\fceumm_libretro.dll\",\"version\":\"1.22.2\",\"binarySha256\":\"" +
          std::string(64, 'a') + "\",\"coreSha256\":\"" + std::string(64, 'b') +
          "\",\"coreIdentityVerified\":true,\"memstickDirectory\":null,\"dataDirectory\":\"tab\\there\\u0001\"}\n");
  const auto loaded = load_registration(storage, "nes");
  ASSERT_TRUE(loaded) << loaded.error().code;
  EXPECT_EQ(*loaded, registration);

  // A second registration replaces the row whole.
  auto second = registration;
  second.binary = "/other/retroarch.exe";
  ASSERT_TRUE(save_registration(storage, second));
  EXPECT_EQ(row_count(storage.store), 1);
  EXPECT_EQ(load_registration(storage, "nes").value(), second);
}

TEST_F(StoredRegistrationTest, RowsReadByTheRules) {
  // Holds only the required keys and leaves the object open, so that each tail below can close it
  // in its own way. The digest "x" shows that loading does not check a digest's length.
  const std::string head = R"({"profileId":"nes","binary":"/e","version":"1.22.2","binarySha256":"x")";
  put_row(storage.store, head + "}");
  const auto lenient = load_registration(storage, "nes").value();
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->core_identity_verified);
  EXPECT_EQ(lenient->core, std::nullopt);
  // A known profile without a row is an empty value, not an error.
  EXPECT_EQ(load_registration(storage, "snes").value(), std::nullopt);

  // The tails add an unknown key, a repeated key, a number where a boolean belongs, and text after
  // the closing brace. Each is refused as a whole; no part of such a row is used.
  for (const std::string tail :
       {R"(,"extra":1})", R"(,"version":"1.22.2"})", R"(,"coreIdentityVerified":1})", R"(} x)"}) {
    SCOPED_TRACE(tail);
    auto connection = store::open_store_connection(storage.store).value();
    // Clears the row of the previous case, so that the insert does not meet an existing nes row
    // and the load sees only this one.
    ASSERT_TRUE(connection.execute("DELETE FROM emulator_registrations"));
    put_row(storage.store, head + tail);
    const auto read = load_registration(storage, "nes");
    ASSERT_EQ(code_of(read), codes::INVALID_DATA);
    EXPECT_EQ(read.error().message, "Os dados do catálogo não têm o formato esperado.");
  }
}

TEST_F(StoredRegistrationTest, AnUnknownProfileIsRefusedBeforeTheDatabaseIsOpened) {
  // The database lies in a folder that does not exist, so opening it must fail. "NES" still gets
  // the profile error, which shows that the profile is checked first; "nes" passes that check and
  // reaches the database.
  const EmulatorStorage nowhere{{dir / "missing" / "library.sqlite"}, storage.root, storage.target};
  EXPECT_EQ(code_of(load_registration(nowhere, "NES")), codes::PROFILE_UNAVAILABLE);
  EXPECT_EQ(code_of(load_registration(nowhere, "nes")), codes::DATABASE_ERROR);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(VersionStatementTest, RetroArchLinesStartWithVersionAndTheVersion) {
  // The statement may stand on any line, after leading white space and with further words behind
  // the version. The prefix is matched by letter case and needs white space after its colon.
  // "1.22.20" begins with the wanted version and still fails, because the version must end there.
  const std::pair<std::string_view, bool> cases[] = {
      {"RetroArch\nVersion: 1.22.2 (extra words)\r\nmore", true},
      {"\t  Version:\u00a01.22.2\n", true},  // a no-break space is white space too
      {"Version: 1.22.2", true},
      {"version: 1.22.2\n", false},
      {"Version:1.22.2\n", false},
      {"RetroArch 1.22.2\n", false},
      {"Version: 1.22.20\n", false},
      {"", false},
  };
  for (const auto& [output, matches] : cases) EXPECT_EQ(scan_version_output(output, "1.22.2"), matches) << output;
}

TEST(VersionStatementTest, PpssppOutputIsTheVersionAfterItsVs) {
  // Here the whole output counts, not one line of it. White space around it is trimmed, the em
  // space included, and then leading lower-case "v"s are dropped, so "vv1.20.4" passes. A capital
  // "V", a name in front or a space after the "v" does not.
  const std::pair<std::string_view, bool> cases[] = {
      {"v1.20.4\n", true},       {"vv1.20.4", true}, {" \u2003v1.20.4\r\n", true},
      {"PPSSPP v1.20.4", false}, {"V1.20.4", false}, {"v 1.20.4", false},
  };
  for (const auto& [output, matches] : cases) EXPECT_EQ(ppsspp_version_matches(output, "1.20.4"), matches) << output;
}

class VersionProbeTest : public RegistrationTest {
 protected:
  // Each call writes a new file, probe-1.exe, probe-2.exe and so on, so the programs of one test
  // do not overwrite each other. The script lists options and their values, one to a line.
  fs::path program(const std::string& script) {
    const fs::path path = dir / ("probe-" + std::to_string(++count) + ".exe");
    write_file(path, binary_fixtures::fake_emulator_program(script));
    return path;
  }
  int count = 0;
};

TEST_F(VersionProbeTest, OutputExitCodeAndSizeDecide) {
  // The script carries \r\n as escapes that the fake program turns into bytes. They come back
  // unchanged: the capture does not trim, and the comparison of versions deals with white space.
  EXPECT_EQ(capture_version_output(program("--print\nVersion: 1.22.2\\r\\n")).value(), "Version: 1.22.2\r\n");
  // 8192 bytes is the largest output accepted; the first script below prints one byte more and is
  // refused.
  EXPECT_EQ(capture_version_output(program("--stdout\n8192")).value(), std::string(8192, 'x'));
  // Besides the size, the correct text with exit code 1 and bytes that are not UTF-8 are refused.
  // The last script prints too much and then hangs, yet gets the code for a bad binary and not the
  // timeout: the excess decides the result without waiting for the program to finish.
  for (const auto* script :
       {"--stdout\n8193", "--print\nVersion: 1.22.2\n--exit\n1", "--print\n\\xff\\xfe", "--stdout\n100000\n--wait"}) {
    SCOPED_TRACE(script);
    const auto output = capture_version_output(program(script));
    ASSERT_EQ(code_of(output), codes::INVALID_BINARY);
    EXPECT_EQ(output.error().message, "Selecione um executável ou core nativo compatível.");
  }
}

TEST_F(VersionProbeTest, AHangingProgramIsEndedAfterFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const auto output = capture_version_output(program("--print\nVersion: 1.22.2\n--wait"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(code_of(output), codes::EMULATOR_TIMEOUT);
  EXPECT_EQ(output.error().message, "O emulador não respondeu à consulta de versão.");
  // The lower bound leaves 100 ms of slack under the five seconds. The upper one leaves room for
  // starting and ending the program on a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
  // No child is left, running or as a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // waitpid would give 0 for a child that still runs and a process id for a zombie. Only -1 with
  // ECHILD says that there is no child at all.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(VersionProbeTest, AMissingRunnerIsAStartFailure) {
  ::setenv("LAUNCHER_PE_RUNNER", "", 1);
  // A program that could not be started has its own code, apart from one that ran and gave a bad
  // answer.
  EXPECT_EQ(code_of(capture_version_output(program("--print\nVersion: 1.22.2"))), codes::PE_RUNNER_MISSING);
}

TEST_F(VersionProbeTest, TheProbeGetsNoInheritedDescriptor) {
  const test::InheritedDescriptors inherited(dir / "inherited");
  // Checks the premise: if this process did not hold the descriptors, the probe could not inherit
  // them and the test would pass without showing anything.
  ASSERT_TRUE(inherited.held_by(::getpid()));
  const fs::path report = dir / "probe.report";
  EXPECT_TRUE(capture_version_output(program("--report\n" + report.string() + "\n--print\nVersion: 1.22.2")));
  const std::string reported = read_file(report);
  // The pid line proves that the program ran and wrote its report; without it, a missing "fd="
  // would mean nothing.
  EXPECT_TRUE(reported.contains("pid=")) << reported;
  EXPECT_FALSE(reported.contains("fd=")) << reported;  // nothing beyond its standard streams
}

class RegisterTest : public RegistrationTest {
 protected:
  // Uses a control that cannot be stopped, so the tests below see only the procedure's own
  // refusals; the cancel test calls register_emulator itself.
  Result<EmulatorRegistration> register_files(std::string_view profile, const fs::path& exe,
                                              const std::optional<fs::path>& core, std::string_view version) {
    return register_emulator(pool, storage, profile, exe, core, version, download::JobControl::unstoppable());
  }
};

TEST_F(RegisterTest, WithoutARunnerForWindowsProgramsTheProbeCannotRunAndNothingIsStored) {
  const PreparedPackage emulator = prepared(retroarch), core = prepared(fceumm);
  ::setenv("LAUNCHER_PE_RUNNER", "", 1);
  EXPECT_EQ(code_of(register_files("nes", emulator.executable, core.executable, "1.22.2")), codes::PE_RUNNER_MISSING);
  EXPECT_EQ(row_count(storage.store), 0);
}

TEST_F(RegisterTest, RetroArchIsProbedAndItsCoreIdentified) {
  const PreparedPackage emulator = prepared(retroarch), core = prepared(fceumm);
  const auto registration = register_files("nes", emulator.executable, core.executable, "1.22.2");
  ASSERT_TRUE(registration) << registration.error().code;
  // The registration names the file inside the package folder; no further copy of it is made.
  EXPECT_EQ(registration->binary, emulator.executable);
  EXPECT_EQ(registration->core, core.executable);
  // The core is identified by its digest, which must be the one listed for the package, and not by
  // its file name.
  EXPECT_EQ(registration->core_sha256, fceumm.binary_sha256);
  EXPECT_TRUE(registration->core_identity_verified);
  EXPECT_EQ(registration->memstick_directory, std::nullopt);
  EXPECT_EQ(registration->data_directory, std::nullopt);
  EXPECT_EQ(load_registration(storage, "nes").value(), *registration);
  EXPECT_TRUE(check_registration_current(storage, *registration));
}

TEST_F(RegisterTest, PpssppIsKnownByItsDigestWithoutBeingStarted) {
  const PreparedPackage emulator = prepared(ppsspp);
  // A copy elsewhere is the same build; the save folder comes from the package's "installed.txt".
  write_file(dir / "elsewhere" / "ppsspp.exe", ppsspp_exe);
  fs::copy(emulator.content_folder / "installed.txt", dir / "elsewhere" / "installed.txt");
  // Both paths hold the same bytes, so both are accepted, and the marker file leads both to the
  // same save folder.
  for (const fs::path& exe : {emulator.executable, dir / "elsewhere" / "ppsspp.exe"}) {
    const auto registration = register_files("psp", exe, std::nullopt, "1.20.4");
    ASSERT_TRUE(registration) << registration.error().code;
    EXPECT_EQ(registration->memstick_directory, storage.root / "saves" / "psp");
    // There is no core to identify, so the flag stays false. The registration is current all the
    // same: the flag counts only for a profile that uses a core.
    EXPECT_FALSE(registration->core_identity_verified);
    EXPECT_TRUE(check_registration_current(storage, *registration));
  }
  // This program would print exactly the right version, but its digest is not the listed one. The
  // refusal shows that PPSSPP is judged by its bytes and not by what it says.
  write_file(dir / "other.exe", binary_fixtures::fake_emulator_program("--print\nv1.20.4"));
  const auto other = register_files("psp", dir / "other.exe", std::nullopt, "1.20.4");
  ASSERT_EQ(code_of(other), codes::PACKAGE_REQUIRED);
  EXPECT_EQ(other.error().message, "Selecione o executável do pacote oficial revisado do PPSSPP.");
}

TEST_F(RegisterTest, MelondsGetsItsDataFolderUnderItsLock) {
  const PreparedPackage emulator = prepared(melonds);
  // The folder must exist before the other process can create its lock file in it.
  fs::create_directories(storage.root / "saves" / "nds");
  {
    LockInOtherProcess session(storage.root / "saves" / "nds" / ".launcher-session.lock");
    EXPECT_EQ(code_of(register_files("nds", emulator.executable, std::nullopt, "1.1")), codes::EMULATOR_RUNNING);
    EXPECT_EQ(row_count(storage.store), 0);
    // The refusal comes before any change: neither a row nor the "portable" link exists while
    // someone else holds the lock.
    EXPECT_FALSE(fs::exists(emulator.content_folder / "portable"));
  }
  const auto registration = register_files("nds", emulator.executable, std::nullopt, "1.1");
  ASSERT_TRUE(registration) << registration.error().code;
  EXPECT_EQ(registration->data_directory, storage.root / "saves" / "nds");
  // The link in the package folder leads to the profile's save folder, so the emulator's data is
  // kept outside the package.
  EXPECT_EQ(fs::read_symlink(emulator.content_folder / "portable"), storage.root / "saves" / "nds");
  EXPECT_TRUE(fs::is_regular_file(storage.root / "saves" / "nds" / "melonDS.toml"));
  EXPECT_TRUE(check_registration_current(storage, *registration));

  // The same build outside its package folder is not the reviewed package.
  write_file(dir / "copy" / "melonDS.exe", melonds_exe);
  EXPECT_EQ(code_of(register_files("nds", dir / "copy" / "melonDS.exe", std::nullopt, "1.1")), codes::PACKAGE_REQUIRED);
}

TEST_F(RegisterTest, RefusalsOfTheProcedure) {
  const PreparedPackage emulator = prepared(retroarch), core = prepared(fceumm);
  // Never created. With a wrong version, it shows that the version is compared before the file is
  // read; with the right one, it gives the file error.
  const fs::path missing = dir / "missing.exe";
  write_file(dir / "wrong-version.exe", binary_fixtures::fake_emulator_program("--print\nVersion: 1.22.1"));
  // A well-formed binary with extra bytes at its end: it passes as a native file, and only its
  // digest differs from the reviewed core's.
  write_file(dir / "other-core.dll", binary_fixtures::pe_executable() + "another core");
  struct Case {
    const char* name;
    std::string profile;
    fs::path exe;
    std::optional<fs::path> core;
    std::string version;
    std::string code;
    // Empty where only the code is compared.
    std::string message;
  };
  // The first version differs by a trailing space alone, so versions are compared exactly, without
  // trimming. Every other case has valid input except for the one thing its name tells, so that no
  // other check can answer first.
  const Case cases[] = {
      {"letter case of the version", "nes", missing, core.executable, "1.22.2 ", codes::EMULATOR_VERSION,
       "A versão selecionada não corresponde ao perfil revisado."},
      {"unknown profile", "NES", emulator.executable, core.executable, "1.22.2", codes::PROFILE_UNAVAILABLE, ""},
      {"missing executable", "nes", missing, core.executable, "1.22.2", codes::FILESYSTEM_ERROR, ""},
      {"no core", "nes", emulator.executable, std::nullopt, "1.22.2", codes::CORE_MISSING,
       "Selecione o core exigido por este console."},
      {"core for PPSSPP", "psp", prepared(ppsspp).executable, core.executable, "1.20.4", codes::CORE_UNEXPECTED,
       "Este emulador não utiliza um core separado."},
      {"reported version", "nes", dir / "wrong-version.exe", core.executable, "1.22.2", codes::EMULATOR_VERSION,
       "O executável informou uma versão diferente do perfil revisado."},
      {"unreviewed core", "nes", emulator.executable, dir / "other-core.dll", "1.22.2", codes::CORE_IDENTITY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto registration = register_files(c.profile, c.exe, c.core, c.version);
    ASSERT_EQ(code_of(registration), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(registration.error().message, c.message);
    }
  }
  // Checked once after all the cases: none of the refusals left a row behind.
  EXPECT_EQ(row_count(storage.store), 0);
}

TEST_F(RegisterTest, ACancelBeforeSavingStoresNothing) {
  const PreparedPackage emulator = prepared(retroarch), core = prepared(fceumm);
  auto [sender, control] = download::JobControl::create();
  // The stop is sent before the call, so the control is already canceled when the registration
  // starts, although the files and the version are valid.
  sender.stop(download::StopMode::cancel);
  const auto registration =
      register_emulator(pool, storage, "nes", emulator.executable, core.executable, "1.22.2", control);
  ASSERT_EQ(code_of(registration), codes::DOWNLOAD_CANCELED);
  EXPECT_EQ(row_count(storage.store), 0);
}

class CurrentRegistrationTest : public RegisterTest {};

TEST_F(CurrentRegistrationTest, TheFirstProblemIsReported) {
  const PreparedPackage emulator = prepared(retroarch), core = prepared(fceumm);
  const auto nes = register_files("nes", emulator.executable, core.executable, "1.22.2").value();
  // Registered files are read only through the copies each case makes.
  write_file(dir / "ra.exe", retroarch_exe);
  write_file(dir / "core.dll", fceumm_core);
  // Starts from the valid registration, points it at the copies and applies the change last, so
  // that a case can replace even these paths. The copies have the registered bytes, so without a
  // change the digests still fit.
  auto with = [&](auto change) {
    auto registration = nes;
    registration.binary = dir / "ra.exe";
    registration.core = dir / "core.dll";
    change(registration);
    return registration;
  };
  struct Case {
    const char* name;
    EmulatorRegistration registration;
    // An empty code stands for success, which is what code_of gives for a result without an error.
    std::string code;
  };
  const Case cases[] = {
      {"current", with([](auto&) {}), ""},
      {"core not identified", with([](auto& r) {
         // The version is wrong as well, so the expected code shows that the core's identity is
         // checked before the version.
         r.core_identity_verified = false;
         r.version = "0";
       }),
       codes::CORE_IDENTITY},
      // The executable is missing too: the version is compared before any file is read.
      {"other version", with([&](auto& r) {
         r.version = "1.22.1";
         r.binary = dir / "missing.exe";
       }),
       codes::EMULATOR_VERSION},
      {"replaced executable", with([](auto& r) { r.binary_sha256 = std::string(64, '0'); }), codes::EMULATOR_CHANGED},
      {"replaced core", with([](auto& r) { r.core_sha256 = std::string(64, '0'); }), codes::CORE_CHANGED},
      {"core without digest", with([](auto& r) { r.core_sha256.reset(); }), codes::CORE_MISSING},
      {"no core", with([](auto& r) {
         // The digest goes with the path here. The case above drops the digest alone and gets the
         // same code, so a core counts as present only with both.
         r.core.reset();
         r.core_sha256.reset();
       }),
       codes::CORE_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(check_registration_current(storage, c.registration)), c.code);
  }
  // The cases above alter the registered digest; here the file itself changes while the
  // registration stays as it was. The digest is therefore computed from the file again at the
  // check and not taken from an earlier one.
  write_file(dir / "ra.exe", retroarch_exe + "changed");
  EXPECT_EQ(code_of(check_registration_current(storage, with([](auto&) {}))), codes::EMULATOR_CHANGED);
}

TEST_F(CurrentRegistrationTest, PpssppSaveFolderAndStandalonePackage) {
  const PreparedPackage psp_package = prepared(ppsspp), nds_package = prepared(melonds);
  const auto psp = register_files("psp", psp_package.executable, std::nullopt, "1.20.4").value();
  const auto nds = register_files("nds", nds_package.executable, std::nullopt, "1.1").value();

  // Each problem is put into a copy, so psp and nds stay valid for the later checks.
  auto without_memstick = psp;
  without_memstick.memstick_directory.reset();
  EXPECT_EQ(code_of(check_registration_current(storage, without_memstick)), codes::SAVE_DIRECTORY_CHANGED);

  auto no_data_folder = nds;
  no_data_folder.data_directory.reset();
  const auto pending = check_registration_current(storage, no_data_folder);
  // A missing data folder is reported as still to be prepared, while PPSSPP's missing save folder
  // above counts as changed.
  ASSERT_EQ(code_of(pending), codes::SAVE_DIRECTORY_PENDING);
  EXPECT_EQ(pending.error().message, "Prepare a pasta de dados deste emulador antes de jogar.");

  write_file(dir / "copy" / "melonDS.exe", melonds_exe);
  auto moved = nds;
  // The bytes and thus the digest are unchanged; only the place differs. A standalone emulator
  // must lie in its package folder, unlike PPSSPP, which may be registered from elsewhere.
  moved.binary = dir / "copy" / "melonDS.exe";
  const auto outside = check_registration_current(storage, moved);
  ASSERT_EQ(code_of(outside), codes::PACKAGE_REQUIRED);
  EXPECT_EQ(outside.error().message, "Prepare o pacote oficial revisado deste emulador pelo launcher.");

  // A list that no longer reviews the build's digest, and a marker naming another folder.
  melonds.binary_sha256.reset();
  use_list();
  // The same nds registration was valid under the earlier list. The check reads the current list,
  // so a registration can lose its standing without any change to its files.
  EXPECT_EQ(code_of(check_registration_current(storage, nds)), codes::PACKAGE_REQUIRED);
  // The other folder really exists, so the error below comes from its being a different folder
  // than the registered one and not from its absence.
  fs::create_directories(dir / "elsewhere");
  fs::remove(psp_package.content_folder / "installed.txt");
  write_file(psp_package.content_folder / "installed.txt", (dir / "elsewhere").string() + "\n");
  EXPECT_EQ(code_of(check_registration_current(storage, psp)), codes::SAVE_DIRECTORY_CHANGED);
}

TEST_F(CurrentRegistrationTest, PackageTargetsOfThisComputer) {
  EXPECT_TRUE(check_package_targets(storage, "nes"));

  // Targets are judged on the selection, whose arm64 fallback brings Intel packages.
  retroarch.targets = fceumm.targets = {PackageTarget::macX64};
  use_list();
  // The storage is the same except for its target, so the arm64 computer is simulated on any
  // machine. Both packages are Intel only and come through the fallback, which calls for Rosetta
  // instead of an architecture error.
  const auto rosetta = check_package_targets({storage.store, storage.root, PackageTarget::macArm64}, "nes");
  ASSERT_EQ(code_of(rosetta), codes::ROSETTA_REQUIRED);
  EXPECT_EQ(rosetta.error().message,
            "Este emulador é Intel e precisa do Rosetta neste Mac. Instale o Rosetta pelo macOS e confira a "
            "preparação novamente.");

  retroarch.targets = fceumm.targets = {PackageTarget::unsupported};
  use_list();
  // Package and computer carry the same value here, so a test for equality would accept them;
  // unsupported must be refused even when it matches itself.
  const auto unsupported = check_package_targets({storage.store, storage.root, PackageTarget::unsupported}, "nes");
  ASSERT_EQ(code_of(unsupported), codes::EMULATOR_ARCHITECTURE);
  EXPECT_EQ(unsupported.error().message, "A arquitetura do binário não corresponde a este computador.");
}

}  // namespace
}  // namespace launcher::emulator
