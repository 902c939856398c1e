#include "base/console_profiles.hpp"
#include "base/console_profiles_internal.hpp"

#include <utility>

namespace launcher::emulator {
namespace {

constexpr const char* kRetroArchVersion = "1.22.2";

EmulatorProfile retroarch(std::string slug, std::string core, std::vector<std::string> extensions,
                          std::vector<SystemFileSpec> system_files = {}) {
  return EmulatorProfile{.id = slug,
                         .console_slug = slug,
                         .kind = EmulatorKind::retroArch,
                         .version = kRetroArchVersion,
                         .core_name = std::move(core),
                         .extensions = std::move(extensions),
                         .system_files = std::move(system_files),
                         .runtime_validated = false,
                         .input_notes = {},
                         .experimental = false};
}

// Standalone emulators carry one note on the inputs a game may need; PSP's has none.
EmulatorProfile standalone(std::string slug, EmulatorKind kind, std::string version,
                           std::vector<std::string> extensions, std::vector<std::string> input_notes) {
  const bool experimental = kind == EmulatorKind::cemu || kind == EmulatorKind::eden || kind == EmulatorKind::rpcs3;
  return EmulatorProfile{.id = slug,
                         .console_slug = slug,
                         .kind = kind,
                         .version = std::move(version),
                         .core_name = std::nullopt,
                         .extensions = std::move(extensions),
                         .system_files = {},
                         .runtime_validated = false,
                         .input_notes = std::move(input_notes),
                         .experimental = experimental};
}

}  // namespace

std::vector<EmulatorProfile> libretro_profiles() {
  return {
      retroarch("nes", "fceumm", {"nes", "unf", "unif"}),
      retroarch("fds", "fceumm", {"fds"}, {{"disksys.rom", 8192, "ca30b50f880eb660a320674ed365ef7a"}}),
      retroarch("snes", "snes9x", {"sfc", "smc", "swc", "fig"}),
      retroarch("sufami", "snes9x", {"st"}, {{"STBIOS.bin", 262144, "d3a44ba7d42a74d3ac58cb9c14c6a5ca"}}),
      retroarch("n64", "mupen64plus_next", {"n64", "z64", "v64"}),
      retroarch("gb", "gambatte", {"gb"}),
      retroarch("gbc", "gambatte", {"gbc", "gb"}),
      retroarch("gba", "mgba", {"gba"}),
      retroarch("gameandwatch", "gw", {"mgw"}),
      retroarch("virtualboy", "mednafen_vb", {"vb"}),
      retroarch("psx", "pcsx_rearmed", {"cue", "chd", "pbp", "m3u", "iso", "img", "exe"}),
      standalone("psp", EmulatorKind::ppsspp, "1.20.4", {"iso", "cso", "chd", "pbp", "elf"}, {}),
  };
}

std::vector<EmulatorProfile> builtin_profiles() {
  std::vector<EmulatorProfile> profiles = libretro_profiles();
  std::vector<EmulatorProfile> rest{
      standalone("nds", EmulatorKind::melonDs, "1.1", {"nds", "srl"},
                 {"Jogos podem exigir toque na tela inferior e microfone. Configure essas entradas no melonDS."}),
      standalone("3ds", EmulatorKind::azahar, "2126.1.2",
                 {"cci", "cxi", "3ds", "3dsx", "app", "elf", "axf", "zcci", "zcxi", "z3dsx"},
                 {"Jogos podem exigir toque, microfone e movimento. Configure essas entradas no Azahar."}),
      standalone("gamecube", EmulatorKind::dolphin, "2609", {"iso", "gcm", "rvz", "gcz", "ciso", "dol", "elf"},
                 {"Configure o controle de GameCube no Dolphin; acessórios exigidos variam por jogo."}),
      standalone("wii", EmulatorKind::dolphin, "2609", {"iso", "wbfs", "rvz", "gcz", "ciso", "dol", "elf"},
                 {"Jogos podem exigir Wii Remote, apontador, movimento e Nunchuk. Um gamepad genérico não cobre "
                  "todas essas entradas."}),
      standalone("ps2", EmulatorKind::pcsx2, "2.8.2", {"iso", "bin", "chd", "cso", "gz", "elf"},
                 {"Configure os controles e cartões de memória no PCSX2."}),
      standalone("wiiu", EmulatorKind::cemu, "2.6", {"rpx", "wud", "wux", "wua", "elf"},
                 {"Jogos podem exigir tela de toque e movimento do Wii U GamePad. Configure o perfil de entrada "
                  "no Cemu."}),
      standalone("switch", EmulatorKind::eden, "0.2.1", {"xci", "nsp", "nro", "nso", "nca"},
                 {"Jogos podem exigir toque, movimento e controles separados. Configure essas entradas no Eden."}),
      standalone("ps3", EmulatorKind::rpcs3, "0.0.42-20076-1707d7fc", {"bin", "elf", "self"},
                 {"Jogos podem exigir movimento ou pressão analógica dos botões. Revise o perfil de controle no "
                  "RPCS3."}),
  };
  profiles.insert(profiles.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return profiles;
}

Result<EmulatorProfile> find_profile(std::string_view id) {
  for (EmulatorProfile& profile : builtin_profiles()) {
    if (profile.id == id) return std::move(profile);
  }
  return fail(codes::PROFILE_UNAVAILABLE, "Este console ainda não tem um perfil de execução disponível.");
}

}  // namespace launcher::emulator
