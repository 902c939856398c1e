#pragma once
// A library with installed games of several consoles, its emulator storage, and RetroArch registrations
// stored directly (files with the right headers and digests, a package list that reviews their cores).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "binary_fixtures/binary_fixtures.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "package_fixture.hpp"
#include "support/install_fixture.hpp"

namespace launcher::emulator_test {

inline std::string game_id(int n) { return store_fixture::game(n, "").id; }

// The consoles of the catalog's games: game_id(n) plays on consoles[n - 1].
inline const std::vector<std::string> catalog_consoles = {"nes", "psx", "virtualboy", "n64", "fds", "nes",
                                                          "psp", "psx", "psx",        "psx", "psx"};

class LaunchTest : public TempDirTest, public install_fixture::InstallLibrary {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ::setenv("LAUNCHER_PE_RUNNER", FAKE_EMULATOR, 1);  // the registered Windows programs' runner
    std::vector<CatalogGame> games;
    for (std::size_t i = 0; i < catalog_consoles.size(); ++i) {
      games.push_back(
          store_fixture::game(static_cast<int>(i + 1), "Jogo " + std::to_string(i + 1), catalog_consoles[i]));
    }
    ASSERT_TRUE(store::apply_catalog_snapshot(store(), store_fixture::snapshot(games, 'b'), "2026-01-02T00:00:00Z"));
    storage = storage_for(PackageTarget::windowsX64);
    list = std::make_unique<emulator_install::testing::ScopedPackageList>(json::write(package_list()).value());
  }

  EmulatorStorage storage_for(PackageTarget target) { return EmulatorStorage::create(store(), data(), target).value(); }

  // Bytes of RetroArch's executable and of a core for a target.
  static std::string binary_bytes(PackageTarget target, const std::string& name) {
    const std::string header = target == PackageTarget::macArm64
                                   ? binary_fixtures::macho_thin(binary_fixtures::cpu_arm64)
                                   : binary_fixtures::pe_executable();
    return header + name;
  }

  // RetroArch and the cores of the test's consoles on two targets, and PPSSPP.
  std::vector<EmulatorPackage> package_list() const {
    std::vector<EmulatorPackage> packages;
    const auto entry = [&](const std::string& id, const std::string& name, const std::string& version,
                           PackageTarget target, std::optional<std::string> digest) {
      EmulatorPackage package = package_for(dir / "none.zip", id, "zip");
      package.name = name;
      package.version = version;
      // The Windows packages also stand for a computer of unknown kind, which no package runs on.
      package.targets = {target};
      if (target == PackageTarget::windowsX64) package.targets.push_back(PackageTarget::unsupported);
      package.binary_sha256 = std::move(digest);
      packages.push_back(std::move(package));
    };
    for (const PackageTarget target : {PackageTarget::windowsX64, PackageTarget::macArm64}) {
      const std::string suffix = target == PackageTarget::macArm64 ? "-mac" : "-win";
      entry("retroarch" + suffix, "RetroArch", "1.22.2", target, std::nullopt);
      for (const char* core : {"fceumm", "pcsx_rearmed", "mednafen_vb", "mupen64plus_next"}) {
        entry(core + suffix, core, "1", target, sha256_text(binary_bytes(target, core)));
      }
    }
    entry("ppsspp-win", "PPSSPP", "1.20.4", PackageTarget::windowsX64,
          sha256_text(binary_bytes(PackageTarget::windowsX64, "ppsspp")));
    return packages;
  }

  // A current RetroArch registration of the profile on the storage's target, stored.
  EmulatorRegistration register_retroarch(const EmulatorStorage& on, const std::string& profile_id) {
    const std::string core = emulator::find_profile(profile_id).value().core_name.value();
    const fs::path folder = dir / ("retroarch-" + profile_id);
    write_file(folder / "retroarch.exe", binary_bytes(on.target, "RetroArch"));
    write_file(folder / (core + "_libretro.dll"), binary_bytes(on.target, core));
    EmulatorRegistration registration{.profile_id = profile_id,
                                      .binary = folder / "retroarch.exe",
                                      .core = folder / (core + "_libretro.dll"),
                                      .version = "1.22.2",
                                      .binary_sha256 = sha256_text(binary_bytes(on.target, "RetroArch")),
                                      .core_sha256 = sha256_text(binary_bytes(on.target, core)),
                                      .core_identity_verified = true,
                                      .memstick_directory = std::nullopt,
                                      .data_directory = std::nullopt};
    EXPECT_TRUE(emulator::save_registration(on, registration));
    return registration;
  }

  // Installs game_id(n) with raw files (path -> bytes) and the entry point.
  void install_game(int n, const std::vector<install_fixture::Artifact>& files, const std::string& entrypoint) {
    const std::string id = game_id(n);
    const std::string job =
        prepare(install_fixture::manifest_of(id, files, entrypoint, 'a', catalog_consoles.at(n - 1)), files);
    ASSERT_EQ(install_fixture::code_of(install(job)), "");
  }

  fs::path content_of(int n) const {
    const auto row = row_of(game_id(n));
    return data() / row.value().relative_path / "content";
  }

  EmulatorStorage storage;
  std::unique_ptr<emulator_install::testing::ScopedPackageList> list;
};

inline std::string md5_hex_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return to_lower_hex(std::span(digest, length));
}

inline std::vector<std::string> issue_codes(const ProfileStatus& status) {
  std::vector<std::string> codes;
  for (const LauncherError& issue : status.issues) codes.push_back(issue.code);
  return codes;
}

}  // namespace launcher::emulator_test
