/*
 * Turns a ready game, or a registered standalone emulator without a game, into the command to
 * start. Both public operations check the session id first and load the registration before they
 * build arguments. prepare_game_launch then takes one of three ways: standalone_arguments, a fixed
 * pair of arguments for PPSSPP, or retroarch_session, which creates folders and writes the
 * session's configuration. prepare_configuration_launch shares standalone_arguments and passes no
 * game. Paths in arguments keep their native text, while those written into the RetroArch
 * configuration must first pass config_path_text.
 */
#include "emulators/launch/emulator_launch.hpp"

#include <algorithm>
#include <vector>

#include "base/install_path.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "emulators/launch/emulator_discs.hpp"
#include "emulators/launch/emulator_launch_internal.hpp"
#include "emulators/launch/emulator_readiness.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "emulators/registration/emulator_registration_internal.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "install/install.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator {
namespace fs = std::filesystem;
namespace {

OsString os_text(const fs::path& path) { return OsString::from_native(path.native()); }
OsString os_text(const char* text) { return OsString::from_native(text); }

// The session layer always sends the hyphenated form; no other form is taken.
Result<void> check_session_id(std::string_view session_id) {
  // 32 digits and 4 hyphens make 36 characters, so the length rules out any shorter or longer
  // spelling the parser might take. The id later names the RetroArch session folder.
  if (session_id.size() == 36 && os::Uuid::parse(session_id)) return {};
  return fail(codes::INVALID_SESSION, "Identificador de sessão inválido.");
}

// The lines of a RetroArch configuration file, each `key = "value"`.
class ConfigLines {
 public:
  // Nothing is escaped: a quote or line break in the value would end it early. Callers pass
  // literals, or go through add_path, which refuses such text.
  void add(std::string_view key, std::string_view value) {
    text_.append(key).append(" = \"").append(value).append("\"\n");
  }
  Result<void> add_path(std::string_view key, const fs::path& path) {
    const auto value = config_path_text(path);
    if (!value) return std::unexpected(value.error());
    add(key, *value);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A core option file: where it goes under the session folder and what it holds.
struct CoreOptions {
  std::string relative_path;
  std::string content;
};

// The option file a profile needs, or none. "n64" has one only on macArm64, "virtualboy" on every
// target; for other profiles the configuration sets no core options at all.
std::optional<CoreOptions> core_options(std::string_view profile_id, PackageTarget target) {
  ConfigLines lines;
  if (profile_id == "n64" && target == PackageTarget::macArm64) {
    lines.add("mupen64plus-rdp-plugin", "angrylion");
    lines.add("mupen64plus-rsp-plugin", "cxd4");
    return CoreOptions{"Mupen64Plus-Next/Mupen64Plus-Next.opt", lines.text()};
  }
  if (profile_id == "virtualboy") {
    lines.add("vb_vr", "disabled");
    return CoreOptions{"Beetle VB/Beetle VB.opt", lines.text()};
  }
  return std::nullopt;
}

// Creates the file new under the folder, writes it whole and flushes it.
Result<void> write_new_file(const fs::path& folder, std::string_view relative, std::string_view bytes) {
  auto file = managed_path::create_new_file(folder, relative);
  if (!file) return std::unexpected(file.error());
  return emulator_storage::write_and_flush(std::move(*file), bytes);
}

// The session folder with its "retroarch.cfg" (and option file), and RetroArch's arguments.
Result<std::vector<OsString>> retroarch_session(const EmulatorStorage& storage, const EmulatorProfile& profile,
                                                const EmulatorRegistration& registration, std::string_view game_id,
                                                std::string_view session_id, const fs::path& rom) {
  // Saves are keyed by game and so outlive the session, the system folder is shared by the
  // profile's games, and the last folder belongs to this session alone.
  const std::string saves = "saves/" + std::string(game_id);
  std::vector<fs::path> folders;
  // The order matters: the results are used by position below, 0 for saves, 1 for states, 2 for
  // system files and 3 for the session.
  for (const std::string& relative :
       {saves, saves + "/states", "emulators/system/" + profile.id, "emulators/sessions/" + std::string(session_id)}) {
    auto folder = managed_path::create_dir_all(storage.root, relative);
    if (!folder) return std::unexpected(folder.error());
    folders.push_back(std::move(*folder));
  }
  const fs::path& session_folder = folders[3];

  ConfigLines config;
  for (const auto& [key, folder] :
       {std::pair{"savefile_directory", folders[0]}, std::pair{"savestate_directory", folders[1]},
        std::pair{"system_directory", folders[2]}}) {
    if (auto added = config.add_path(key, folder); !added) return std::unexpected(added.error());
  }
  // With config_save_on_exit off, RetroArch does not write its settings back on exit; with
  // pause_nonactive off, the game keeps running when its window loses focus.
  for (const char* key : {"bundle_assets_extract_enable", "config_save_on_exit", "menu_show_load_core",
                          "menu_show_start_screen", "pause_nonactive"}) {
    config.add(key, "false");
  }
  const auto resources = emulator_install::prepare_retroarch_resources(storage.root, registration.binary, std::nullopt);
  if (!resources) return std::unexpected(resources.error());
  // Resources may be absent without that being an error; the six folder keys are then left out and
  // RetroArch falls back on its own defaults.
  if (*resources) {
    for (const auto& [key, sub_folder] : {std::pair{"assets_directory", "assets"},
                                          {"joypad_autoconfig_dir", "autoconfig"},
                                          {"libretro_info_path", "info"},
                                          {"overlay_directory", "overlays"},
                                          {"video_shader_dir", "shaders"},
                                          {"content_database_path", "database/rdb"}}) {
      if (auto added = config.add_path(key, **resources / sub_folder); !added) return std::unexpected(added.error());
    }
  }
  // Has to run before "retroarch.cfg" is written, because it still adds lines to the configuration
  // held in memory.
  if (const auto options = core_options(profile.id, storage.target)) {
    if (auto written = write_new_file(session_folder, options->relative_path, options->content); !written) {
      return std::unexpected(written.error());
    }
    // Reached for "n64" only where core_options gave a file, so the driver is forced on macArm64
    // and left alone on other targets.
    if (profile.id == "n64") config.add("video_driver", "vulkan");
    config.add("global_core_options", "false");
    // RetroArch looks for a core's options under this folder as core name/core name.opt, which is
    // the shape of the relative paths core_options returns.
    if (auto added = config.add_path("rgui_config_directory", session_folder); !added)
      return std::unexpected(added.error());
    if (auto added = config.add_path("core_options_path", session_folder / options->relative_path); !added) {
      return std::unexpected(added.error());
    }
  }
  if (auto written = write_new_file(session_folder, "retroarch.cfg", config.text()); !written) {
    return std::unexpected(written.error());
  }
  // The registration's core is optional, but "-L" below cannot do without one.
  if (!registration.core) return fail(codes::CORE_MISSING, "Selecione o core deste console.");
  return std::vector{os_text("-L"), os_text(*registration.core), os_text(rom), os_text("--config"),
                     os_text(session_folder / "retroarch.cfg")};
}

// The registration of a game session's profile, which must exist.
Result<EmulatorRegistration> game_registration(const EmulatorStorage& storage, std::string_view profile_id) {
  // Two layers are opened here: a failed load keeps its own error, while a load that finds nothing
  // becomes EMULATOR_MISSING.
  auto registration = load_registration(storage, profile_id);
  if (!registration) return std::unexpected(registration.error());
  if (!*registration) return fail(codes::EMULATOR_MISSING, "Prepare este emulador antes de jogar.");
  return std::move(**registration);
}

}  // namespace

Result<LaunchCommand> prepare_game_launch(const EmulatorStorage& storage, std::string_view game_id,
                                          std::string_view session_id) {
  if (auto valid = check_session_id(session_id); !valid) return std::unexpected(valid.error());
  const auto status = game_preparation(storage, game_id);
  if (!status) return std::unexpected(status.error());
  // Issues are data in a successful status, not a failed result, so they need this check of their
  // own; only the first is reported.
  if (!status->issues.empty()) return std::unexpected(status->issues.front());
  const auto installation = install::read_installation(storage.store, game_id);
  if (!installation) return std::unexpected(installation.error());
  if (!*installation) return fail(codes::GAME_NOT_INSTALLED, "Instale este jogo antes de jogar.");
  const auto profile = find_profile(status->profile_id);
  if (!profile) return std::unexpected(profile.error());
  const auto registration = game_registration(storage, profile->id);
  if (!registration) return std::unexpected(registration.error());

  const std::string& entry = (*installation)->manifest.entrypoint;
  // An entry "disc/game.cue" becomes root/relative_path/content/disc/game.cue; the canonical root
  // makes the result independent of the working folder.
  const fs::path rom = storage.root / (*installation)->relative_path / "content" / entry;
  if (std::ranges::find(profile->extensions, install::file_extension(entry)) == profile->extensions.end()) {
    return fail(codes::ENTRYPOINT_UNSUPPORTED, "Este formato não é aceito pelo perfil do console.");
  }
  // Past this line the kind can only be PPSSPP or RetroArch.
  if (standalone(profile->kind)) return standalone_arguments(*profile, *registration, storage.target, rom);

  LaunchCommand command{profile->id, registration->binary, {}, storage.root, {}};
  if (profile->kind == EmulatorKind::ppsspp) {
    command.args = {os_text("--escape-exit"), os_text(rom)};
    return command;
  }
  auto args = retroarch_session(storage, *profile, *registration, game_id, session_id, rom);
  if (!args) return std::unexpected(args.error());
  command.args = std::move(*args);
  return command;
}

Result<LaunchCommand> prepare_configuration_launch(const EmulatorStorage& storage, std::string_view profile_id,
                                                   std::string_view session_id) {
  if (auto valid = check_session_id(session_id); !valid) return std::unexpected(valid.error());
  const auto profile = find_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  if (!standalone(profile->kind)) {
    return fail(codes::PROFILE_UNAVAILABLE, "Este perfil usa a preparação integrada do launcher.");
  }
  const auto registration = load_registration(storage, profile_id);
  if (!registration) return std::unexpected(registration.error());
  if (!*registration) return fail(codes::EMULATOR_MISSING, "Prepare este emulador antes de abrir a configuração.");
  // A game session relies on game_preparation for its checks. This path never calls it, so the
  // registration is checked directly before its binary is used.
  if (auto current = check_registration_current(storage, **registration); !current) {
    return std::unexpected(current.error());
  }
  return standalone_arguments(*profile, **registration, storage.target, std::nullopt);
}

// Builds the arguments in two steps, the data folder first and then the game, if there is one.
// Cemu with a game gets -m data/mlc01 -g game -f; without one it gets just the first pair.
Result<LaunchCommand> standalone_arguments(const EmulatorProfile& profile, const EmulatorRegistration& registration,
                                           PackageTarget target, const std::optional<fs::path>& rom) {
  if (!registration.data_directory) {
    return fail(codes::SAVE_DIRECTORY_PENDING, "Prepare a pasta de dados deste emulador.");
  }
  const fs::path& data = *registration.data_directory;
  LaunchCommand command{profile.id, registration.binary, {}, data, {}};
  auto& args = command.args;
  // Dolphin, PCSX2 and Cemu take their data location on the command line. The other kinds get no
  // folder argument; RPCS3 on Windows gets an environment variable further down.
  switch (profile.kind) {
    case EmulatorKind::dolphin:
      args = {os_text("-u"), os_text(data)};
      break;
    case EmulatorKind::pcsx2:
      args = {os_text("-datapath"), os_text(data)};
      break;
    case EmulatorKind::cemu:
      args = {os_text("-m"), os_text(data / "mlc01")};
      break;
    default:
      break;
  }
  if (rom) {
    const OsString game = os_text(*rom);
    switch (profile.kind) {
      case EmulatorKind::melonDs:
        args.push_back(game);
        break;
      case EmulatorKind::azahar:
        args.insert(args.end(), {os_text("-f"), game});
        break;
      case EmulatorKind::dolphin:
        // Each "-C" overrides one Dolphin setting for this run, here to go fullscreen and to
        // suppress the stop and analytics prompts. "-e" must stay last, since the game pushed next
        // is its value.
        for (const char* argument :
             {"-b", "-C", "Dolphin.Display.Fullscreen=True", "-C", "Dolphin.Interface.ConfirmStop=False", "-C",
              "Dolphin.Analytics.PermissionAsked=True", "-C", "Dolphin.Analytics.Enabled=False", "-e"}) {
          args.push_back(os_text(argument));
        }
        args.push_back(game);
        break;
      case EmulatorKind::pcsx2:
        args.insert(args.end(), {os_text("-batch"), os_text("-nogui")});
        // PCSX2 takes a bare ELF program through its own option, which has to stand directly
        // before the path; disc images are passed without it.
        if (install::file_extension(rom->filename().native()) == "elf") args.push_back(os_text("-elf"));
        args.push_back(game);
        break;
      case EmulatorKind::cemu:
        args.insert(args.end(), {os_text("-g"), game, os_text("-f")});
        break;
      case EmulatorKind::eden:
        args.insert(args.end(), {os_text("-f"), os_text("-g"), game});
        break;
      case EmulatorKind::rpcs3:
        args.insert(args.end(), {os_text("--no-gui"), game});
        break;
      // Both public operations filter these kinds out with standalone() beforehand; the cases keep
      // the switch complete and refuse a direct call.
      case EmulatorKind::retroArch:
      case EmulatorKind::ppsspp:
        return fail(codes::PROFILE_UNAVAILABLE, "Este perfil usa outro fluxo de execução.");
    }
  }
  // Outside the game block on purpose: a configuration session must open the same data folder as a
  // game session.
  if (profile.kind == EmulatorKind::rpcs3 && target == PackageTarget::windowsX64) {
    command.environment["RPCS3_CONFIG_DIR"] = os_text(data.native() + "/");
  }
  return command;
}

// Returns the path's text unchanged or refuses it, never an altered form, so the configuration
// cannot name a folder other than the one created.
Result<std::string> config_path_text(const fs::path& path) {
  const std::string& text = path.native();
  const auto unrepresentable = [] {
    return fail(codes::CONFIG_PATH, "Este caminho não pode ser representado na configuração do emulador.");
  };
  if (!valid_utf8(text)) return unrepresentable();
  // The value stands between quotes on a single line, so any of these characters would cut it
  // short and leave the remainder to be read as something else.
  if (text.find_first_of("\"\r\n") != std::string::npos) {
    return fail(codes::CONFIG_PATH, "A pasta de dados não pode conter aspas ou quebras de linha.");
  }
  // Here a backslash belongs to a name: written as "/" it would lead RetroArch to another folder.
  if (text.find('\\') != std::string::npos) return unrepresentable();
  return text;
}

}  // namespace launcher::emulator
