#pragma once
// A data root with its library and a reviewed package list of four test packages (RetroArch with its
// fceumm core, PPSSPP, melonDS) whose archives the test makes; Windows program fixtures start with the
// fake emulator as their PE runner.
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/json.hpp"
#include "catalog/store.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "package_fixture.hpp"
#include "runtime/blocking_pool.hpp"

namespace launcher::emulator_test {

// RetroArch answers its version probe with extra words and a CR LF line end.
inline const std::string retroarch_exe =
    binary_fixtures::fake_emulator_program("--print\nVersion: 1.22.2 (extra words)\\r\\n");
inline const std::string fceumm_core = binary_fixtures::pe_executable() + "fceumm core";
// Neither is ever started: a start would fail the test through its exit code.
inline const std::string ppsspp_exe = binary_fixtures::fake_emulator_program("--exit\n3");
inline const std::string melonds_exe = binary_fixtures::fake_emulator_program("--exit\n4");

class RegistrationTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    ASSERT_TRUE(store::open_library_store(storage.store.path));
    ::setenv("LAUNCHER_PE_RUNNER", FAKE_EMULATOR, 1);
    retroarch = make_package("retroarch.zip", "zip", {{"RetroArch-Win64/retroarch.exe", retroarch_exe}},
                             "retroarch-test", "RetroArch-Win64/retroarch.exe");
    retroarch.name = "RetroArch";
    retroarch.version = "1.22.2";
    fceumm =
        make_package("fceumm.zip", "zip", {{"fceumm_libretro.dll", fceumm_core}}, "fceumm-test", "fceumm_libretro.dll");
    fceumm.name = "fceumm";
    fceumm.binary_sha256 = sha256_text(fceumm_core);
    ppsspp = make_package("ppsspp.zip", "zip", {{"PPSSPPWindows64.exe", ppsspp_exe}}, "ppsspp-windows-1.20.4",
                          "PPSSPPWindows64.exe");
    ppsspp.name = "PPSSPP";
    ppsspp.version = "1.20.4";
    ppsspp.binary_sha256 = sha256_text(ppsspp_exe);
    melonds = make_package("melonds.zip", "zip", {{"melonDS.exe", melonds_exe}}, "melonds-test", "melonDS.exe");
    melonds.name = "melonDS";
    melonds.version = "1.1";
    melonds.binary_sha256 = sha256_text(melonds_exe);
    use_list();
  }

  // Puts the four packages in place of the compiled-in list (again, after a test changed one).
  void use_list() {
    list.reset();
    list = std::make_unique<emulator_install::testing::ScopedPackageList>(
        json::write(std::vector{retroarch, fceumm, ppsspp, melonds}).value());
  }

  fs::path archive(const EmulatorPackage& package) const {
    return dir / "in" / (package.id.substr(0, package.id.find('-')) + ".zip");
  }

  // The package unpacked into its place under the data root.
  emulator_install::PreparedPackage prepared(const EmulatorPackage& package) {
    auto result = emulator_install::prepare_emulator_package(storage, package, archive(package),
                                                             download::JobControl::unstoppable());
    EXPECT_TRUE(result) << result.error().code;
    return *result;
  }

  runtime::BlockingPool pool{4};
  EmulatorPackage retroarch, fceumm, ppsspp, melonds;
  std::unique_ptr<emulator_install::testing::ScopedPackageList> list;
};

}  // namespace launcher::emulator_test
