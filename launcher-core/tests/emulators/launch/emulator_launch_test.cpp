// Launch commands: RetroArch's session folder and configuration, the standalone emulators' arguments,
// configuration sessions, and the checks that come before anything is created.
#include <gtest/gtest.h>

#include "emulators/launch/emulator_launch.hpp"
#include "emulators/launch/emulator_launch_internal.hpp"
#include "launch_fixture.hpp"

namespace launcher::emulator {
namespace {

using namespace emulator_test;

// Session ids in the hyphenated 8-4-4-4-12 hexadecimal form that the launch functions accept. The
// id is also the name of the folder made for the session, so two of them let one test launch twice
// without sharing files. This one has uppercase letters, and its folder is looked up in that same
// spelling.
const std::string session_one = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1";
const std::string session_two = "11111111-2222-4333-8444-555555555555";

// Keeps the order of the arguments, so comparing the result with a list of plain strings also
// checks each position.
std::vector<std::string> texts(const std::vector<OsString>& args) {
  std::vector<std::string> out;
  for (const OsString& arg : args) out.push_back(arg.native());
  return out;
}

class LaunchCommandTest : public LaunchTest {
 protected:
  // Only builds the path and creates nothing, so a test can use it to look at what a launch left
  // on disk.
  fs::path session_folder(const std::string& id) const { return data() / "emulators" / "sessions" / id; }
};

TEST_F(LaunchCommandTest, ARetroArchGameGetsItsSessionConfiguration) {
  // The registration and the installed game must both exist before the launch is prepared. With
  // the game alone, the same call ends in EMULATOR_MISSING, as a later test shows.
  const auto nes = register_retroarch(storage, "nes");
  install_game(1, {{"rom", "game.nes", "nes bytes"}}, "game.nes");
  const auto command = prepare_game_launch(storage, game_id(1), session_one);
  ASSERT_TRUE(command) << command.error().code;

  const fs::path root = data();
  const fs::path session = session_folder(session_one);
  const fs::path rom = content_of(1) / "game.nes";
  EXPECT_EQ(command->profile_id, "nes");
  EXPECT_EQ(command->program, nes.binary);
  // Each flag is followed by its value: the core after -L and the session's own file after
  // --config. The ROM between them is the installed copy in the game's content folder.
  EXPECT_EQ(texts(command->args), (std::vector<std::string>{"-L", nes.core->string(), rom.string(), "--config",
                                                            (session / "retroarch.cfg").string()}));
  EXPECT_EQ(command->working_directory, root);
  EXPECT_TRUE(command->environment.empty());
  // The save folder is named after the game, not the session, so a later session finds the earlier
  // saves.
  const std::string saves = (root / "saves" / game_id(1)).string();
  // The whole text is compared, so an added, missing or reordered setting fails here. Save states
  // go below the game's save folder, while the system directory belongs to the profile.
  EXPECT_EQ(read_file(session / "retroarch.cfg"),
            "savefile_directory = \"" + saves + "\"\n" + "savestate_directory = \"" + saves + "/states\"\n" +
                "system_directory = \"" + (root / "emulators/system/nes").string() + "\"\n" +
                "bundle_assets_extract_enable = \"false\"\n"
                "config_save_on_exit = \"false\"\n"
                "menu_show_load_core = \"false\"\n"
                "menu_show_start_screen = \"false\"\n"
                "pause_nonactive = \"false\"\n");
  // The configuration is the only entry, because this profile gets no core option file.
  EXPECT_EQ(std::distance(fs::directory_iterator(session), fs::directory_iterator()), 1);

  // A second session of the game: a folder of its own, the same save folder.
  const auto second = prepare_game_launch(storage, game_id(1), session_two);
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_TRUE(fs::is_regular_file(session_folder(session_two) / "retroarch.cfg"));
  EXPECT_TRUE(read_file(session_folder(session_two) / "retroarch.cfg").starts_with("savefile_directory = \"" + saves));
  // After two sessions there is still one entry under saves, so the second launch added no folder
  // for itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "saves"), fs::directory_iterator()), 1);
}

TEST_F(LaunchCommandTest, CoreOptionFiles) {
  // Ends inside an open quote, so a test can append the session path, or stop there and match only
  // the fixed part.
  const std::string option_lines = "global_core_options = \"false\"\nrgui_config_directory = \"";
  {
    // The game number fixes the console through catalog_consoles: game 3 is a virtualboy title, as
    // entry 2 of the list, and game 4 an n64 one.
    register_retroarch(storage, "virtualboy");
    install_game(3, {{"rom", "game.vb", "vb"}}, "game.vb");
    ASSERT_TRUE(prepare_game_launch(storage, game_id(3), session_one));
    const fs::path session = session_folder(session_one);
    EXPECT_EQ(read_file(session / "Beetle VB" / "Beetle VB.opt"), "vb_vr = \"disabled\"\n");
    const std::string config = read_file(session / "retroarch.cfg");
    // These lines follow directly after the common settings. Both the configuration directory and
    // the options path point into the session folder, so the options last no longer than the
    // session's files.
    EXPECT_TRUE(config.ends_with("pause_nonactive = \"false\"\n" + option_lines + session.string() +
                                 "\"\ncore_options_path = \"" + (session / "Beetle VB/Beetle VB.opt").string() +
                                 "\"\n"))
        << config;
  }
  install_game(4, {{"rom", "game.z64", "n64"}}, "game.z64");
  // Shares the store and data folder with the fixture's storage and differs only in its target, so
  // game 4 needs just one installation for both.
  const EmulatorStorage mac = storage_for(PackageTarget::macArm64);
  register_retroarch(mac, "n64");
  ASSERT_TRUE(prepare_game_launch(mac, game_id(4), session_two));
  const fs::path session = session_folder(session_two);
  const std::string options = read_file(session / "Mupen64Plus-Next" / "Mupen64Plus-Next.opt");
  EXPECT_EQ(options, "mupen64plus-rdp-plugin = \"angrylion\"\nmupen64plus-rsp-plugin = \"cxd4\"\n");
  // The first line has 37 bytes and the second 32, each with a one-byte newline, which gives 69.
  EXPECT_EQ(options.size(), 69u);
  // For this target a video driver line comes between the common settings and the option lines.
  // The search stops before the session path, so that path is not checked here.
  EXPECT_NE(read_file(session / "retroarch.cfg")
                .find("pause_nonactive = \"false\"\nvideo_driver = \"vulkan\"\n" + option_lines),
            std::string::npos);

  // The same console on Windows writes neither.
  register_retroarch(storage, "n64");
  // Registering n64 for Windows has just written over the files in retroarch-n64 that the macOS
  // registration used, so the macOS launch has to come first. A fresh id gives an empty folder to
  // count in.
  const std::string third = "22222222-2222-4333-8444-555555555555";
  ASSERT_TRUE(prepare_game_launch(storage, game_id(4), third));
  EXPECT_EQ(std::distance(fs::directory_iterator(session_folder(third)), fs::directory_iterator()), 1);
}

TEST_F(LaunchCommandTest, RefusalsBeforeAnythingIsCreated) {
  install_game(1, {{"rom", "game.nes", "nes bytes"}}, "game.nes");
  // Each id misses the accepted form in its own way: empty, no UUID at all, braces around one, no
  // hyphens, and a last character that is not hexadecimal.
  for (const std::string id : {"", "not-a-uuid", "{11111111-2222-4333-8444-555555555555}",
                               "11111111222243338444555555555555", "11111111-2222-4333-8444-55555555555g"}) {
    SCOPED_TRACE(id);
    // The game is unknown too, so getting INVALID_SESSION proves that the session id is checked
    // before the game is looked up. The next call shows the same for the profile.
    EXPECT_EQ(code_of(prepare_game_launch(storage, "unknown game", id)), codes::INVALID_SESSION);
    EXPECT_EQ(code_of(prepare_configuration_launch(storage, "unknown", id)), codes::INVALID_SESSION);
  }
  // The first issue of the game's status, and no folder.
  const auto missing = prepare_game_launch(storage, game_id(1), session_one);
  // An unregistered nes profile has two issues, the emulator and the core. A launch returns one
  // error, so it carries the first.
  ASSERT_EQ(code_of(missing), codes::EMULATOR_MISSING);
  EXPECT_EQ(missing.error().message, "Selecione o emulador deste console.");
  EXPECT_FALSE(fs::exists(data() / "saves"));
  EXPECT_FALSE(fs::exists(data() / "emulators" / "sessions"));
}

TEST_F(LaunchCommandTest, ConfigurationPathsMustBeRepresentable) {
  // Paths are written between double quotes, one setting to a line. A quote would end the value
  // early and a newline would end the line, so both are refused instead of escaped.
  const auto refused = config_path_text("/data/a\"b");
  ASSERT_EQ(code_of(refused), codes::CONFIG_PATH);
  EXPECT_EQ(refused.error().message, "A pasta de dados não pode conter aspas ou quebras de linha.");
  EXPECT_EQ(code_of(config_path_text("/data/a\nb")), codes::CONFIG_PATH);
  // The byte FF cannot occur in UTF-8, and a backslash is refused as well. The code is the same as
  // above but the message differs, so the message has to be compared too.
  for (const char* path : {"/data/\xFF", "/data/a\\b"}) {
    const auto unrepresentable = config_path_text(path);
    ASSERT_EQ(code_of(unrepresentable), codes::CONFIG_PATH);
    EXPECT_EQ(unrepresentable.error().message, "Este caminho não pode ser representado na configuração do emulador.");
  }
  EXPECT_EQ(config_path_text("/dados/São Paulo/saves").value(), "/dados/São Paulo/saves");

  // A data root with a double quote fails a RetroArch launch.
  fs::create_directories(dir / "quo\"te");
  // Creating the storage accepts the quote, so the refusal comes only when a launch has to write
  // the path.
  const EmulatorStorage quoted = EmulatorStorage::create(store(), dir / "quo\"te", PackageTarget::windowsX64).value();
  register_retroarch(quoted, "nes");
  install_game(1, {{"rom", "game.nes", "nes bytes"}}, "game.nes");
  // The game was installed under the fixture's data folder. Moving it to the same relative path
  // below the quoted root lets the launch get past the installation check and reach the path
  // check. The parent is created first because rename does not make it.
  fs::create_directories(quoted.root / fs::path(row_of(game_id(1))->relative_path).parent_path());
  fs::rename(data() / row_of(game_id(1))->relative_path, quoted.root / row_of(game_id(1))->relative_path);
  EXPECT_EQ(code_of(prepare_game_launch(quoted, game_id(1), session_one)), codes::CONFIG_PATH);
}

EmulatorProfile profile(const char* id) { return find_profile(id).value(); }

// Needs no fixture: the arguments are worked out from the parameters alone, and none of the paths
// has to exist.
TEST(StandaloneArguments, PerKind) {
  // One registration serves every case. Its profile_id is empty, so the id checked in the result
  // can only come from the profile argument.
  const EmulatorRegistration registration{.profile_id = "",
                                          .binary = "/emu/program",
                                          .core = std::nullopt,
                                          .version = "",
                                          .binary_sha256 = "",
                                          .core_sha256 = std::nullopt,
                                          .core_identity_verified = false,
                                          .memstick_directory = std::nullopt,
                                          .data_directory = "/d"};
  using Args = std::vector<std::string>;
  struct Case {
    const char* profile;
    const char* rom;
    Args game;
    Args configuration;
  };
  // The two ps2 rows differ by extension: an ELF, even in uppercase, gets -elf before its path.
  // For wiiu the folder passed is mlc01 below the data directory, so /d becomes /d/mlc01.
  const Case cases[] = {
      {"nds", "/g/game.nds", {"/g/game.nds"}, {}},
      {"3ds", "/g/game.3ds", {"-f", "/g/game.3ds"}, {}},
      {"gamecube",
       "/g/game.iso",
       {"-u", "/d", "-b", "-C", "Dolphin.Display.Fullscreen=True", "-C", "Dolphin.Interface.ConfirmStop=False", "-C",
        "Dolphin.Analytics.PermissionAsked=True", "-C", "Dolphin.Analytics.Enabled=False", "-e", "/g/game.iso"},
       {"-u", "/d"}},
      {"ps2", "/g/game.iso", {"-datapath", "/d", "-batch", "-nogui", "/g/game.iso"}, {"-datapath", "/d"}},
      {"ps2", "/g/GAME.ELF", {"-datapath", "/d", "-batch", "-nogui", "-elf", "/g/GAME.ELF"}, {"-datapath", "/d"}},
      {"wiiu", "/g/game.wux", {"-m", "/d/mlc01", "-g", "/g/game.wux", "-f"}, {"-m", "/d/mlc01"}},
      {"switch", "/g/game.nsp", {"-f", "-g", "/g/game.nsp"}, {}},
      {"ps3", "/g/EBOOT.BIN", {"--no-gui", "/g/EBOOT.BIN"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.rom);
    const auto game = standalone_arguments(profile(c.profile), registration, PackageTarget::macArm64, fs::path(c.rom));
    ASSERT_TRUE(game) << game.error().code;
    EXPECT_EQ(texts(game->args), c.game);
    EXPECT_EQ(game->profile_id, c.profile);
    EXPECT_EQ(game->program, "/emu/program");
    EXPECT_EQ(game->working_directory, "/d");
    EXPECT_TRUE(game->environment.empty());
    // Without a ROM the same function gives the arguments that open the emulator for
    // configuration. Only the data folder options remain, and profiles without such options get an
    // empty list.
    const auto configuration = standalone_arguments(profile(c.profile), registration, PackageTarget::windowsX64, {});
    ASSERT_TRUE(configuration);
    EXPECT_EQ(texts(configuration->args), c.configuration);
  }
  const auto rpcs3 = standalone_arguments(profile("ps3"), registration, PackageTarget::windowsX64, {});
  // On Windows this profile receives its data folder through the environment, with a slash added
  // at the end. The macOS launches in the loop had an empty environment.
  EXPECT_EQ(rpcs3->environment.at("RPCS3_CONFIG_DIR").native(), "/d/");

  auto without_folder = registration;
  // The nds arguments do not mention the data folder, yet the launch is refused without it, since
  // it is also the working directory.
  without_folder.data_directory.reset();
  EXPECT_EQ(code_of(standalone_arguments(profile("nds"), without_folder, PackageTarget::windowsX64, {})),
            codes::SAVE_DIRECTORY_PENDING);
  const auto integrated = standalone_arguments(profile("nes"), registration, PackageTarget::windowsX64, "/g/a.nes");
  ASSERT_EQ(code_of(integrated), codes::PROFILE_UNAVAILABLE);
  EXPECT_EQ(integrated.error().message, "Este perfil usa outro fluxo de execução.");
}

TEST_F(LaunchCommandTest, ConfigurationSessions) {
  for (const char* integrated : {"nes", "psp"}) {
    // Neither profile is registered, so PROFILE_UNAVAILABLE instead of EMULATOR_MISSING shows that
    // the kind of profile is decided first.
    const auto refused = prepare_configuration_launch(storage, integrated, session_one);
    ASSERT_EQ(code_of(refused), codes::PROFILE_UNAVAILABLE);
    EXPECT_EQ(refused.error().message, "Este perfil usa a preparação integrada do launcher.");
  }
  const auto missing = prepare_configuration_launch(storage, "nds", session_one);
  ASSERT_EQ(code_of(missing), codes::EMULATOR_MISSING);
  // The code is the one a game launch gives, but the message speaks of opening the configuration.
  EXPECT_EQ(missing.error().message, "Prepare este emulador antes de abrir a configuração.");
  EXPECT_EQ(code_of(prepare_configuration_launch(storage, "dreamcast", session_one)), codes::PROFILE_UNAVAILABLE);
}

}  // namespace
}  // namespace launcher::emulator
