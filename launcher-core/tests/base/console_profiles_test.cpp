/*
 * Checks the built-in table that maps each console to the emulator that runs it. A second copy of
 * the table is built by hand from short rows, then patched by index for system files and the
 * experimental mark, and compared with the built-in one row by row. Other tests look profiles up
 * by id, including near misses that must fail, and compare the JSON of three profiles with fixed
 * text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/console_profiles.hpp"
#include "base/console_profiles_internal.hpp"

namespace launcher::emulator {
namespace {

using namespace std::string_literals;

// One row of the table: id (also the console), kind, version, core, extensions and input note; the system
// files and the experimental mark are set below for the rows that have them.
EmulatorProfile row(const char* id, EmulatorKind kind, const char* version, std::optional<std::string> core,
                    std::vector<std::string> extensions, const char* note = nullptr) {
  // A null note gives an empty list, which is written as "inputNotes":[] and not as a list holding
  // one empty text.
  std::vector<std::string> notes;
  if (note != nullptr) notes.push_back(note);
  // The braces are filled by position. The id serves twice, as id and as console; {} leaves the
  // system files empty, the first false is the runtime validation mark and the last the
  // experimental mark.
  return {id, id, kind, version, std::move(core), std::move(extensions), {}, false, std::move(notes), false};
}

// The order of the rows matters: the patches below, the row-by-row comparison and the check of the
// libretro list all go by position.
std::vector<EmulatorProfile> expected_table() {
  using enum EmulatorKind;
  // Shared by the eleven RetroArch rows, so a new version is changed here once; the expected JSON
  // for fds further down repeats it.
  const char* retro = "1.22.2";
  std::vector<EmulatorProfile> table{
      row("nes", retroArch, retro, "fceumm", {"nes", "unf", "unif"}),
      row("fds", retroArch, retro, "fceumm", {"fds"}),
      row("snes", retroArch, retro, "snes9x", {"sfc", "smc", "swc", "fig"}),
      row("sufami", retroArch, retro, "snes9x", {"st"}),
      row("n64", retroArch, retro, "mupen64plus_next", {"n64", "z64", "v64"}),
      row("gb", retroArch, retro, "gambatte", {"gb"}),
      row("gbc", retroArch, retro, "gambatte", {"gbc", "gb"}),
      row("gba", retroArch, retro, "mgba", {"gba"}),
      row("gameandwatch", retroArch, retro, "gw", {"mgw"}),
      row("virtualboy", retroArch, retro, "mednafen_vb", {"vb"}),
      row("psx", retroArch, retro, "pcsx_rearmed", {"cue", "chd", "pbp", "m3u", "iso", "img", "exe"}),
      row("psp", ppsspp, "1.20.4", std::nullopt, {"iso", "cso", "chd", "pbp", "elf"}),
      row("nds", melonDs, "1.1", std::nullopt, {"nds", "srl"},
          "Jogos podem exigir toque na tela inferior e microfone. Configure essas entradas no melonDS."),
      row("3ds", azahar, "2126.1.2", std::nullopt,
          {"cci", "cxi", "3ds", "3dsx", "app", "elf", "axf", "zcci", "zcxi", "z3dsx"},
          "Jogos podem exigir toque, microfone e movimento. Configure essas entradas no Azahar."),
      row("gamecube", dolphin, "2609", std::nullopt, {"iso", "gcm", "rvz", "gcz", "ciso", "dol", "elf"},
          "Configure o controle de GameCube no Dolphin; acessórios exigidos variam por jogo."),
      row("wii", dolphin, "2609", std::nullopt, {"iso", "wbfs", "rvz", "gcz", "ciso", "dol", "elf"},
          "Jogos podem exigir Wii Remote, apontador, movimento e Nunchuk. Um gamepad genérico não cobre todas "
          "essas entradas."),
      row("ps2", pcsx2, "2.8.2", std::nullopt, {"iso", "bin", "chd", "cso", "gz", "elf"},
          "Configure os controles e cartões de memória no PCSX2."),
      row("wiiu", cemu, "2.6", std::nullopt, {"rpx", "wud", "wux", "wua", "elf"},
          "Jogos podem exigir tela de toque e movimento do Wii U GamePad. Configure o perfil de entrada no Cemu."),
      row("switch", eden, "0.2.1", std::nullopt, {"xci", "nsp", "nro", "nso", "nca"},
          "Jogos podem exigir toque, movimento e controles separados. Configure essas entradas no Eden."),
      row("ps3", rpcs3, "0.0.42-20076-1707d7fc", std::nullopt, {"bin", "elf", "self"},
          "Jogos podem exigir movimento ou pressão analógica dos botões. Revise o perfil de controle no RPCS3."),
  };
  // Rows 1 and 3 are fds and sufami. Inserting a row above them would hand these files to the
  // wrong console, so the indexes must move with it.
  table[1].system_files = {{"disksys.rom", 8192, "ca30b50f880eb660a320674ed365ef7a"}};
  table[3].system_files = {{"STBIOS.bin", 262144, "d3a44ba7d42a74d3ac58cb9c14c6a5ca"}};
  // Rows 17, 18 and 19 are wiiu, switch and ps3, the last three of the twenty.
  for (std::size_t i = 17; i < 20; ++i) table[i].experimental = true;
  return table;
}

TEST(ConsoleProfiles, TheTwentyRowsInOrder) {
  const auto expected = expected_table();
  const auto all = builtin_profiles();
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(json::write(all[i]), json::write(expected[i])) << i;
  // The first twelve rows, nes to psp. The psp row belongs to them although its kind is ppsspp and
  // it names no core.
  EXPECT_EQ(libretro_profiles(), std::vector<EmulatorProfile>(expected.begin(), expected.begin() + 12));
}

TEST(ConsoleProfiles, FindProfileMatchesIdsExactly) {
  const Result<EmulatorProfile> gbc = find_profile("gbc");
  ASSERT_TRUE(gbc.has_value());
  EXPECT_EQ(gbc->kind, EmulatorKind::retroArch);
  EXPECT_EQ(gbc->core_name, "gambatte");
  EXPECT_EQ(gbc->extensions, (std::vector<std::string>{"gbc", "gb"}));

  const Result<EmulatorProfile> psp = find_profile("psp");
  ASSERT_TRUE(psp.has_value());
  EXPECT_EQ(psp->kind, EmulatorKind::ppsspp);
  EXPECT_EQ(psp->version, "1.20.4");
  EXPECT_EQ(psp->core_name, std::nullopt);

  const Result<EmulatorProfile> sufami = find_profile("sufami");
  ASSERT_TRUE(sufami.has_value());
  EXPECT_EQ(sufami->system_files,
            (std::vector<SystemFileSpec>{{"STBIOS.bin", 262144, "d3a44ba7d42a74d3ac58cb9c14c6a5ca"}}));

  // Wrong case, spaces around, nothing, a trailing NUL and a mere prefix. The s suffix keeps the
  // NUL, so "nes\0" is four characters long; a comparison that stopped at the NUL would take it
  // for nes.
  for (const std::string& id : {"NES"s, " nes"s, "nes "s, ""s, "nes\0"s, "n"s}) {
    EXPECT_EQ(find_profile(id).error(),
              (LauncherError{"PROFILE_UNAVAILABLE", "Este console ainda não tem um perfil de execução disponível."}))
        << id;
  }
}

TEST(ConsoleProfiles, WrittenAsTheFrontEndReadsThem) {
  // One case has a core and a system file, two have neither: a missing core is written as null,
  // missing system files as an empty list, and accented letters stay as they are. The texts are
  // compared whole, so the order of the keys counts too.
  const struct {
    const char* id;
    std::string json;
  } cases[] = {
      {"fds", R"({"id":"fds","consoleSlug":"fds","kind":"retroArch","version":"1.22.2","coreName":"fceumm",)"
              R"("extensions":["fds"],"systemFiles":[{"name":"disksys.rom","sizeBytes":8192,)"
              R"("md5":"ca30b50f880eb660a320674ed365ef7a"}],"runtimeValidated":false,"inputNotes":[],)"
              R"("experimental":false})"},
      {"ps3", R"({"id":"ps3","consoleSlug":"ps3","kind":"rpcs3","version":"0.0.42-20076-1707d7fc","coreName":null,)"
              R"("extensions":["bin","elf","self"],"systemFiles":[],"runtimeValidated":false,)"
              R"("inputNotes":["Jogos podem exigir movimento ou pressão analógica dos botões. Revise o perfil de )"
              R"(controle no RPCS3."],"experimental":true})"},
      {"nds", R"({"id":"nds","consoleSlug":"nds","kind":"melonDs","version":"1.1","coreName":null,)"
              R"("extensions":["nds","srl"],"systemFiles":[],"runtimeValidated":false,)"
              R"("inputNotes":["Jogos podem exigir toque na tela inferior e microfone. Configure essas entradas no )"
              R"(melonDS."],"experimental":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(find_profile(c.id).value()), c.json) << c.id;
  }
}

}  // namespace
}  // namespace launcher::emulator
