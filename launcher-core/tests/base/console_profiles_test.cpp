#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console_profiles.hpp"

namespace launcher::emulator {
namespace {

using namespace std::string_literals;

TEST(ConsoleProfiles, TableHoldsTheTwentyConsolesInOrder) {
  std::vector<std::string> ids;
  for (const EmulatorProfile& profile : builtin_profiles()) {
    ids.push_back(profile.id);
    EXPECT_EQ(profile.console_slug, profile.id);
    EXPECT_FALSE(profile.runtime_validated) << profile.id;
    const bool retroarch = profile.kind == EmulatorKind::retroArch;
    EXPECT_EQ(profile.core_name.has_value(), retroarch) << profile.id;
    if (retroarch) {
      EXPECT_EQ(profile.version, "1.22.2") << profile.id;
    }
    // Only the standalone emulators other than PPSSPP carry an input note.
    EXPECT_EQ(profile.input_notes.size(), retroarch || profile.kind == EmulatorKind::ppsspp ? 0u : 1u) << profile.id;
  }
  const std::vector<std::string> expected{"nes",      "fds",          "snes",       "sufami", "n64",    "gb",  "gbc",
                                          "gba",      "gameandwatch", "virtualboy", "psx",    "psp",    "nds", "3ds",
                                          "gamecube", "wii",          "ps2",        "wiiu",   "switch", "ps3"};
  EXPECT_EQ(ids, expected);

  const std::vector<EmulatorProfile> libretro = libretro_profiles();
  const std::vector<EmulatorProfile> all = builtin_profiles();
  EXPECT_EQ(libretro, std::vector<EmulatorProfile>(all.begin(), all.begin() + 12));
}

TEST(ConsoleProfiles, ExperimentalMarksAndSystemFilesSitOnTheirRowsOnly) {
  std::vector<std::string> experimental;
  std::vector<std::string> with_files;
  for (const EmulatorProfile& profile : builtin_profiles()) {
    if (profile.experimental) experimental.push_back(profile.id);
    for (const SystemFileSpec& file : profile.system_files) with_files.push_back(profile.id + ":" + file.name);
  }
  EXPECT_EQ(experimental, (std::vector<std::string>{"wiiu", "switch", "ps3"}));
  EXPECT_EQ(with_files, (std::vector<std::string>{"fds:disksys.rom", "sufami:STBIOS.bin"}));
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

  for (const std::string& id : {"NES"s, " nes"s, "nes "s, ""s, "nes\0"s, "n"s}) {
    EXPECT_EQ(find_profile(id).error(),
              (LauncherError{"PROFILE_UNAVAILABLE", "Este console ainda não tem um perfil de execução disponível."}))
        << id;
  }
}

TEST(ConsoleProfiles, WrittenAsTheFrontEndReadsThem) {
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
