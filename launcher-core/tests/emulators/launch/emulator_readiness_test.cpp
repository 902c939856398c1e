// Profile readiness and game preparation: which issues stand, in which order, and what is an error.
#include <gtest/gtest.h>

#include "emulators/launch/emulator_readiness.hpp"
#include "emulators/profiles/emulator_import_internal.hpp"
#include "launch_fixture.hpp"
#include "support/temp_folder.hpp"

namespace launcher::emulator {
namespace {

using namespace emulator_test;
using Codes = std::vector<std::string>;

// Reads a profile's status as a list of issue codes in their order. Each call also checks two
// rules of the status: it names the profile asked for, and it is ready exactly when it has no
// issues.
class ReadinessTest : public LaunchTest {
 protected:
  Codes issues_of(const EmulatorStorage& on, const std::string& profile) {
    const auto status = profile_status(on, profile);
    EXPECT_TRUE(status) << status.error().code;
    // EXPECT does not leave the function, so this return keeps the failed result from being
    // dereferenced. The empty list cannot pass for a ready profile, because the test has already
    // failed.
    if (!status) return {};
    EXPECT_EQ(status->profile_id, profile);
    EXPECT_EQ(status->ready, status->issues.empty());
    return issue_codes(*status);
  }
  Codes issues_of(const std::string& profile) { return issues_of(storage, profile); }
};

TEST_F(ReadinessTest, ProfilesWithoutRegistration) {
  // An unknown profile is an error of the call, not a status with issues.
  EXPECT_EQ(code_of(profile_status(storage, "dreamcast")), codes::PROFILE_UNAVAILABLE);
  const auto fds = profile_status(storage, "fds").value();
  // The order is part of the contract: emulator, core, then system files. The messages below are
  // read by index and rely on it.
  EXPECT_EQ(issue_codes(fds), (Codes{codes::EMULATOR_MISSING, codes::CORE_MISSING, codes::SYSTEM_FILE_MISSING}));
  EXPECT_EQ(fds.issues[0].message, "Selecione o emulador deste console.");
  EXPECT_EQ(fds.issues[1].message, "Selecione o core deste console.");
  EXPECT_EQ(fds.issues[2].message, "Importe o arquivo disksys.rom exigido por este console.");
  // This profile runs without a core, so only the emulator is missing.
  EXPECT_EQ(issues_of("psp"), Codes{codes::EMULATOR_MISSING});
  // The target decides the first issue; an unknown target has no packages that run.
  EXPECT_EQ(issues_of(storage_for(PackageTarget::unsupported), "nes"),
            (Codes{codes::EMULATOR_ARCHITECTURE, codes::EMULATOR_MISSING, codes::CORE_MISSING}));
}

TEST_F(ReadinessTest, SystemFilesAreComparedByNameSizeAndDigest) {
  // A current registration removes the emulator and core issues, which leaves the system file to
  // be tested alone.
  register_retroarch(storage, "fds");
  const fs::path stored = storage.root / "emulators/system/fds/disksys.rom";
  EXPECT_EQ(issues_of("fds"), Codes{codes::SYSTEM_FILE_MISSING});
  // Being present is not enough: five bytes under the right name turn the missing file into an
  // unknown one.
  write_file(stored, "short");
  const auto unknown = profile_status(storage, "fds").value();
  ASSERT_EQ(issue_codes(unknown), Codes{codes::SYSTEM_FILE_UNKNOWN});
  EXPECT_EQ(unknown.issues[0].message, "O arquivo disksys.rom não corresponde à versão conhecida.");

  const std::string bios(8192, 'b');
  // Both stored files hold the same 8192 bytes, but only the entry of other.rom lists their
  // digest. The single issue therefore comes from disksys.rom, whose name and size match, and
  // shows that the digest is compared as well.
  testing::ScopedSystemFiles specs(
      "fds", {{"disksys.rom", 8192, "00000000000000000000000000000000"}, {"other.rom", 8192, md5_hex_of(bios)}});
  write_file(stored, bios);
  write_file(storage.root / "emulators/system/fds/other.rom", bios);
  EXPECT_EQ(issues_of("fds"), Codes{codes::SYSTEM_FILE_UNKNOWN});
}

TEST_F(ReadinessTest, RegistrationIssues) {
  EXPECT_EQ(issues_of("nes"), (Codes{codes::EMULATOR_MISSING, codes::CORE_MISSING}));
  auto nes = register_retroarch(storage, "nes");
  EXPECT_EQ(issues_of("nes"), Codes{});

  // Another version is one issue, decided before any file is read.
  nes.version = "1.0";
  fs::remove(nes.binary);
  // Saving works although the program was just removed, so it does not look at the file. It also
  // replaces the profile's earlier row.
  ASSERT_TRUE(save_registration(storage, nes));
  EXPECT_EQ(issues_of("nes"), Codes{codes::EMULATOR_VERSION});

  // Version and digest equal those of the PPSSPP entry in the fixture's package list, so the
  // program itself raises no issue. What remains comes from the save folder, which is left unset.
  const EmulatorRegistration psp{.profile_id = "psp",
                                 .binary = dir / "PPSSPPWindows64.exe",
                                 .core = std::nullopt,
                                 .version = "1.20.4",
                                 .binary_sha256 = sha256_text(binary_bytes(PackageTarget::windowsX64, "ppsspp")),
                                 .core_sha256 = std::nullopt,
                                 .core_identity_verified = false,
                                 .memstick_directory = std::nullopt,
                                 .data_directory = std::nullopt};
  write_file(psp.binary, binary_bytes(PackageTarget::windowsX64, "ppsspp"));
  // A memstick folder beside the program does not count as confirmed: the profile still waits for
  // the player's choice.
  fs::create_directories(dir / "memstick");
  ASSERT_TRUE(save_registration(storage, psp));
  const auto status = profile_status(storage, "psp").value();
  ASSERT_EQ(issue_codes(status), (Codes{codes::SAVE_DIRECTORY_CHANGED, codes::SAVE_DIRECTORY_PENDING}));
  EXPECT_EQ(status.issues[1].message, "Confirme a pasta de saves do PPSSPP antes de jogar.");

  // A stored row that cannot be read is the check's error.
  library.sql("UPDATE emulator_registrations SET registration_json='{' WHERE profile_id='psp'");
  EXPECT_EQ(code_of(profile_status(storage, "psp")), codes::INVALID_DATA);
}

// A Windows program needs its runner, and the profile is not ready to play without one: a registered
// Windows emulator, or on a Windows target one still to prepare. The setting names the runner, else wine
// on PATH.
TEST_F(ReadinessTest, AWindowsEmulatorWithoutItsRunnerIsAnIssue) {
  register_retroarch(storage, "nes");
  const EmulatorStorage mac = storage_for(PackageTarget::macArm64);
  // Serves as the control: a macOS program runs without the runner, so this profile has to stay
  // ready in every case below.
  register_retroarch(mac, "n64");
  const std::string no_wine =
      "Falta o Wine, o programa que executa as versões para Windows dos emuladores. Instale o pacote wine do "
      "Debian (sudo apt install wine) ou indique em LAUNCHER_PE_RUNNER o programa que deve executá-las.";
  const std::string bad_setting =
      "LAUNCHER_PE_RUNNER não indica um programa existente para executar as versões para Windows dos emuladores. "
      "Corrija essa configuração ou remova-a e instale o pacote wine do Debian (sudo apt install wine).";
  // Held in an optional so that PATH can be restored before the test ends, for the last two
  // checks.
  std::optional<test::ScopedEnv> no_wine_path(std::in_place, "PATH", dir.string());  // no wine there
  // A null runner means that the variable is unset, which is not the same as empty. Unset falls
  // back to PATH and reports that Wine is missing, while an empty value is a setting that names no
  // program and gets the other message.
  const struct {
    const char* runner;
    const std::string& message;
  } cases[] = {
      {nullptr, no_wine}, {"", bad_setting}, {"no-such-runner", bad_setting}, {"/nonexistent/wine", bad_setting}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runner ? c.runner : "unset");
    // Lives for one round only, so each case starts from the fixture's runner and not from the
    // previous case's value.
    const test::ScopedEnv runner("LAUNCHER_PE_RUNNER", c.runner ? std::optional<std::string>(c.runner) : std::nullopt);
    const auto nes = profile_status(storage, "nes").value();
    ASSERT_EQ(issue_codes(nes), Codes{codes::PE_RUNNER_MISSING});
    EXPECT_EQ(nes.issues[0].message, c.message);
    // This profile was not registered, yet the missing runner is reported, and ahead of the
    // missing emulator.
    EXPECT_EQ(issues_of("psp"), (Codes{codes::PE_RUNNER_MISSING, codes::EMULATOR_MISSING}));
    EXPECT_EQ(issues_of(mac, "n64"), Codes{});
  }
  no_wine_path.reset();  // PATH as it was; each case gave the fixture's runner back
  // The same registration is ready again once the runner is back, so the earlier result was not
  // kept.
  EXPECT_EQ(issues_of("nes"), Codes{});
  EXPECT_EQ(issues_of("psp"), Codes{codes::EMULATOR_MISSING});
}

class GamePreparationTest : public ReadinessTest {};

TEST_F(GamePreparationTest, TheGamesOwnIssuesFollowTheProfiles) {
  // All three games below are psx titles, so with this registration the profile adds no issue and
  // what is left belongs to the game.
  register_retroarch(storage, "psx");
  // Entry points of another format never get this far: the installation itself refuses them.
  const auto bin = install_fixture::Artifact{"bin", "Game.bin", "track bytes"};
  struct Case {
    const char* name;
    // Each case has its own game number, so no installation replaces another. The number must
    // stand for a psx entry in catalog_consoles.
    int game;
    std::vector<install_fixture::Artifact> files;
    std::string entrypoint;
    Codes issues;
  };
  // The first case also shows that an uppercase extension is accepted. The other two install
  // without complaint, although the sheet names Other.bin and the playlist Game.cue, which are not
  // among the files, so the broken reference first appears in the preparation.
  const Case cases[] = {
      {"ready", 2, {{"cue", "Game.CUE", "FILE \"Game.bin\" BINARY\n"}, bin}, "Game.CUE", {}},
      {"a sheet naming a missing file",
       10,
       {{"cue", "Game.cue", "FILE \"Other.bin\" BINARY\n"}, bin},
       "Game.cue",
       {codes::INVALID_DISC_REFERENCE}},
      {"a playlist naming a missing sheet",
       11,
       {{"m3u", "Game.m3u", "Game.cue\n"}, bin},
       "Game.m3u",
       {codes::INVALID_DISC_REFERENCE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed assertion inside this helper leaves only the helper, so the loop would go on and
    // the status checks below would fail too.
    install_game(c.game, c.files, c.entrypoint);
    const auto status = game_preparation(storage, game_id(c.game));
    ASSERT_TRUE(status) << status.error().code;
    // Game numbers start at 1 and the list at 0: game 10 reads entry 9, which is psx.
    EXPECT_EQ(status->profile_id, catalog_consoles[c.game - 1]);
    EXPECT_EQ(issue_codes(*status), c.issues);
    EXPECT_EQ(status->ready, c.issues.empty());
  }
}

TEST_F(GamePreparationTest, MissingOrChangedInstallations) {
  // A game that is not in the catalog is an error, while one that is known but not installed
  // yields a status with an issue.
  EXPECT_EQ(code_of(game_preparation(storage, "00000000-0000-4000-8000-000000000099")), codes::GAME_NOT_FOUND);

  // In the catalog only: the profile's issues, then the installation's.
  const auto absent = game_preparation(storage, game_id(4)).value();
  EXPECT_EQ(issue_codes(absent), (Codes{codes::EMULATOR_MISSING, codes::CORE_MISSING, codes::GAME_NOT_INSTALLED}));
  EXPECT_EQ(absent.issues[2].message, "Instale este jogo antes de jogar.");

  register_retroarch(storage, "nes");
  install_game(1, {{"rom", "game.nes", "nes bytes"}}, "game.nes");
  EXPECT_EQ(issue_codes(game_preparation(storage, game_id(1)).value()), Codes{});
  // The new text has 7 bytes where the installed file had 9. The game was ready just before, so
  // the change on disk alone causes the issue.
  write_file(content_of(1) / "game.nes", "changed");
  EXPECT_EQ(issue_codes(game_preparation(storage, game_id(1)).value()), Codes{codes::INSTALLATION_CHANGED});
}

}  // namespace
}  // namespace launcher::emulator
