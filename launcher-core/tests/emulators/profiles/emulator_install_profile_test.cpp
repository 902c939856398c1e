// Preparing a profile's packages, imported or downloaded, and registering its emulator.
#include <gtest/gtest.h>

#include <thread>

#include "emulators/profiles/emulator_install_profile.hpp"
#include "emulators/profiles/emulator_install_profile_internal.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "emulators/registration/emulator_registration_internal.hpp"
#include "registration_fixture.hpp"
#include "test_server/server.hpp"

namespace launcher::emulator_install {
namespace {

using namespace emulator_test;
using Sources = std::vector<EmulatorPackageSource>;

// Runs the whole preparation on the fixture's storage. Sources given to prepare are imported from
// local archives; std::nullopt makes it download the packages from their URLs instead.
class ProfilePreparationTest : public RegistrationTest {
 protected:
  EmulatorPackageSource source(const EmulatorPackage& package) const { return {package.id, archive(package)}; }
  Result<EmulatorRegistration> prepare(std::string_view profile, const std::optional<Sources>& sources,
                                       const download::JobControl& control = download::JobControl::unstoppable(),
                                       const PackageCaFile& ca = std::nullopt) {
    return prepare_profile_emulator(pool, storage, profile, sources, control, ca);
  }
  // A prepared package lives under its id and then its archive digest, so this finds only the
  // exact build that the package value describes at the time of the call.
  bool prepared_copy(const EmulatorPackage& package) const {
    return fs::exists(storage.root / "emulators/packages" / package.id / package.sha256);
  }
};

TEST_F(ProfilePreparationTest, ImportedPackagesAreRegisteredForEachKind) {
  // The core named first is still prepared second and registered as the core.
  const auto nes = prepare("nes", Sources{source(fceumm), source(retroarch)});
  ASSERT_TRUE(nes) << nes.error().code;
  EXPECT_EQ(nes->binary.filename(), "retroarch.exe");
  EXPECT_EQ(nes->core->filename(), "fceumm_libretro.dll");
  EXPECT_TRUE(nes->core_identity_verified);

  const auto psp = prepare("psp", Sources{source(ppsspp)});
  ASSERT_TRUE(psp) << psp.error().code;
  EXPECT_EQ(psp->memstick_directory, storage.root / "saves/psp");
  EXPECT_EQ(psp->core, std::nullopt);

  const auto nds = prepare("nds", Sources{source(melonds)});
  ASSERT_TRUE(nds) << nds.error().code;
  EXPECT_EQ(nds->data_directory, storage.root / "saves/nds");

  // The checks run after all three registrations, so they also show that a later one leaves the
  // earlier rows and files valid. The row read back must equal the returned value field by field.
  for (const auto* registration : {&*nes, &*psp, &*nds}) {
    EXPECT_EQ(emulator::load_registration(storage, registration->profile_id).value(), *registration);
    EXPECT_TRUE(emulator::check_registration_current(storage, *registration));
  }
}

TEST_F(ProfilePreparationTest, SourcesMustNameEachRequiredPackageOnce) {
  const EmulatorPackageSource core = source(fceumm), emulator = source(retroarch);
  EmulatorPackageSource upper = emulator;
  upper.package_id = "RetroArch-test";
  struct Case {
    const char* name;
    Sources sources;
  };
  // The profile needs two packages. "One id twice", "another profile's id" and "letter case" bring
  // two sources, so a count alone would let them through; the other cases bring none, three or
  // one.
  const Case cases[] = {
      {"none", {}},
      {"one id twice", {emulator, emulator}},
      {"another profile's id", {emulator, source(ppsspp)}},
      {"letter case", {upper, core}},
      {"an extra source", {emulator, core, source(melonds)}},
      {"one missing", {emulator}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto registration = prepare("nes", c.sources);
    ASSERT_EQ(code_of(registration), codes::PACKAGE_SELECTION);
    EXPECT_EQ(registration.error().message, "Selecione exatamente os pacotes indicados para este perfil.");
  }
  EXPECT_EQ(code_of(prepare("NES", Sources{emulator, core})), codes::PROFILE_UNAVAILABLE);
  // Not even the packages folder exists, so the selection is refused before anything is unpacked.
  EXPECT_FALSE(fs::exists(storage.root / "emulators/packages"));
}

TEST_F(ProfilePreparationTest, ACancelDuringTheRegistrationKeepsThePackages) {
  // RetroArch takes a while to answer its version question: the cancel arrives then.
  retroarch = make_package("retroarch.zip", "zip",
                           {{"RetroArch-Win64/retroarch.exe",
                             binary_fixtures::fake_emulator_program("--sleep\n1000\n--print\nVersion: 1.22.2")}},
                           "retroarch-test", "RetroArch-Win64/retroarch.exe");
  // The assignment above replaced the whole package, so its name and version are set again. The
  // version has to equal the one the program prints, or the probe would refuse it before the
  // cancel matters.
  retroarch.name = "RetroArch";
  retroarch.version = "1.22.2";
  use_list();
  download::JobControl::Shared cancel;
  // The core is prepared second, so its folder shows that both packages are in place and the
  // registration comes next. The further 200 ms put the cancel inside the program's sleep, while
  // its version answer is still awaited.
  std::thread canceller([&] {
    while (!prepared_copy(fceumm)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.set(2);
  });
  const auto registration = prepare("nes", Sources{source(retroarch), source(fceumm)}, cancel.subscribe());
  // The thread is joined before the first ASSERT: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_EQ(code_of(registration), codes::DOWNLOAD_CANCELED);
  EXPECT_EQ(registration.error().message, "Instalação cancelada.");
  // Canceling leaves no row, while the two packages prepared before it stay on disk.
  EXPECT_EQ(emulator::load_registration(storage, "nes").value(), std::nullopt);
  EXPECT_TRUE(prepared_copy(retroarch));
  EXPECT_TRUE(prepared_copy(fceumm));

  // A cancel before the start stops at the first checkpoint.
  EXPECT_EQ(code_of(prepare("NES", std::nullopt, cancel.subscribe())), codes::DOWNLOAD_CANCELED);
}

TEST(PackageSelectionTest, EachRequiredIdExactlyOnce) {
  EmulatorPackage a, b;
  a.id = "a";
  b.id = "b";
  const std::vector required{a, b};
  // A false result means that the selection fits, in whatever order the ids come; a true one is a
  // refusal.
  EXPECT_FALSE(match_package_selection(required, {{"b", "x"}, {"a", "y"}}));
  EXPECT_FALSE(match_package_selection(required, {{"b", "x"}, {"a", "y"}, {"c", "z"}}));  // the count is the caller's
  // The count is right, but "a" is named twice and "b" not at all. The next case fails on letter
  // case, "B" for "b".
  EXPECT_TRUE(match_package_selection(required, {{"a", "x"}, {"a", "y"}}));
  EXPECT_TRUE(match_package_selection(required, {{"a", "x"}, {"B", "y"}}));
  EXPECT_TRUE(match_package_selection(required, {}));
}

class DownloadedPreparationTest : public ProfilePreparationTest {
 protected:
  // The order matters: the server needs the CA, the URLs are known only once the server exists,
  // and the list has to be stored again after the packages received their URLs.
  void SetUp() override {
    ProfilePreparationTest::SetUp();
    fs::create_directories(dir / "ca");
    ca = test_server::make_test_ca(dir / "ca");
    server = std::make_unique<test_server::Server>([this](const test_server::Request& r) { return handle(r); }, ca);
    retroarch.url = server->url("/retroarch.zip");
    fceumm.url = server->url("/fceumm.zip");
    use_list();
  }
  // Drops the leading slash of the target and serves the archive of that name from the input
  // folder, so "/fceumm.zip" reads in/fceumm.zip. With stall_emulator set, the emulator's response
  // stalls part of the way and its download stays open until it is canceled.
  test_server::Response handle(const test_server::Request& request) {
    const std::string name = request.target.substr(1);
    auto response = test_server::serve_bytes(request, read_file(dir / "in" / name));
    if (stall_emulator && name == "retroarch.zip") response.stall_after = 10;
    return response;
  }
  bool stall_emulator = false;
  test_server::TestCa ca;
  // Declared last so that it is destroyed first, while the members its handler reads still exist.
  std::unique_ptr<test_server::Server> server;
};

TEST_F(DownloadedPreparationTest, BothPackagesAreDownloadedThenRegistered) {
  const auto registration = prepare("nes", std::nullopt, download::JobControl::unstoppable(), ca.ca_certificate);
  ASSERT_TRUE(registration) << registration.error().code;
  EXPECT_TRUE(emulator::check_registration_current(storage, *registration));
  // One request for each package, the emulator's first; the cancel test below relies on this
  // order.
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(server->requests()[0].target, "/retroarch.zip");
}

TEST_F(DownloadedPreparationTest, ACancelDuringTheEmulatorsDownloadLeavesTheCoreAlone) {
  stall_emulator = true;
  download::JobControl::Shared cancel;
  // Waits until the emulator's request has reached the server, then a little longer, so that the
  // cancel meets a transfer that has begun and is stalled.
  std::thread canceller([&] {
    while (server->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.set(2);
  });
  const auto registration = prepare("nes", std::nullopt, cancel.subscribe(), ca.ca_certificate);
  canceller.join();
  ASSERT_EQ(code_of(registration), codes::DOWNLOAD_CANCELED);
  // The text differs from that of a cancel during registration, though the code is the same, so it
  // tells which phase was stopped.
  EXPECT_EQ(registration.error().message, "Download cancelado.");
  // The single request is the emulator's: the core's download was never started.
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_FALSE(fs::exists(storage.root / "emulators/packages" / fceumm.id));
}

}  // namespace
}  // namespace launcher::emulator_install
