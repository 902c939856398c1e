/*
 * Tests how an emulator or core binary is recognised by its content. Small files with valid or
 * broken PE and Mach-O headers are written to a temporary folder, the targets they run on are read
 * from the header, and the architecture check turns those targets, the storage's target and the
 * Rosetta flag into a pass or an error code. Further tests cover the refusal of links, the size
 * limit of hashing, the match of a core's digest against the package list, and path resolution.
 */
#include "emulators/packages/emulator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "binary_fixtures/binary_fixtures.hpp"
#include "emulator_test_support.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/storage/canonical_path.hpp"

namespace launcher::emulator {
namespace {

using emulator_test::code_of;
using emulator_test::write_file;
namespace bf = binary_fixtures;
constexpr auto macArm64 = PackageTarget::macArm64;
constexpr auto macX64 = PackageTarget::macX64;
constexpr auto windowsX64 = PackageTarget::windowsX64;
constexpr auto unsupported = PackageTarget::unsupported;

const std::string native_message =
    "Este perfil exige um executável e core nativos. Selecione o pacote ARM64 ou universal neste Mac.";
const std::string mismatch_message = "A arquitetura do binário não corresponde a este computador.";

class BinaryIdentityTest : public emulator_test::TempDirTest {
 protected:
  // Only the target varies between storages, so a difference between two verdicts on the same file
  // comes from the target or the Rosetta flag.
  EmulatorStorage storage(PackageTarget target) const { return EmulatorStorage{{dir / "library.sqlite"}, dir, target}; }

  // The codes of check_binary_architecture on macArm64, macX64, windowsX64 and unsupported; the first
  // two without and with Rosetta allowed.
  std::vector<std::string> verdicts(const std::filesystem::path& file) const {
    std::vector<std::string> codes;
    // The order is fixed, because HeaderCase::verdicts is compared with this list element by
    // element. macArm64 pushes two codes, so four targets give five entries.
    for (const PackageTarget target : {macArm64, macX64, windowsX64, unsupported}) {
      codes.push_back(code_of(check_binary_architecture(storage(target), file, false)));
      if (target == macArm64) codes.push_back(code_of(check_binary_architecture(storage(target), file, true)));
    }
    return codes;
  }
};

// Tags follow the order of the slices in the file and keep duplicates: eight arm64 slices give
// eight macArm64 tags.
struct HeaderCase {
  std::string name;
  std::string bytes;
  std::vector<PackageTarget> tags;    // empty: INVALID_BINARY
  std::vector<std::string> verdicts;  // macArm64 (native only), macArm64 (Rosetta), macX64, windowsX64, unsupported
};

TEST_F(BinaryIdentityTest, HeadersAreJudgedForEveryTarget) {
  const std::string ok;
  const std::string arch = codes::EMULATOR_ARCHITECTURE;
  const std::string rosetta = codes::ROSETTA_REQUIRED;
  const std::string bad = codes::INVALID_BINARY;
  const std::vector<std::string> all_bad(5, bad);
  // An Intel Mac binary fails on an ARM Mac either way, but with the Rosetta flag set the code
  // names Rosetta instead of the architecture.
  const std::vector<std::string> intel = {arch, rosetta, ok, arch, arch};
  const std::vector<std::string> arm = {ok, ok, arch, arch, arch};
  const std::vector<std::string> both = {ok, ok, ok, arch, arch};
  const std::vector<std::string> windows = {arch, arch, arch, ok, arch};
  // The slices lie back to back, 0x100 bytes long, and the third ends at 0x1300. That is the file
  // size used below, so a slice that ends exactly at the end of the file is still inside.
  const bf::Slice x64{bf::cpu_x86_64, 0x1000, 0x100};
  const bf::Slice a64{bf::cpu_arm64, 0x1100, 0x100};
  const bf::Slice other{0x00000012, 0x1200, 0x100};
  // The PE signature and file header take 4 + 20 = 24 bytes, so in 0x200 bytes an offset of 488
  // just fits and 489 does not. For the offset 0xFFFFFFF0 a 32-bit sum would wrap to 8 and seem to
  // fit, so the end has to be computed in a wider type.
  std::vector<HeaderCase> cases = {
      {"pe x86-64", bf::pe_executable(), {windowsX64}, windows},
      {"pe i386", bf::pe_executable(bf::machine_i386), {}, all_bad},
      {"pe arm64", bf::pe_executable(bf::machine_arm64), {}, all_bad},
      {"pe header past the end", bf::pe_executable(bf::machine_x86_64, 0x200 - 23), {}, all_bad},
      {"pe header ending at the end", bf::pe_executable(bf::machine_x86_64, 0x200 - 24), {windowsX64}, windows},
      {"pe offset near 2^32", bf::pe_executable(bf::machine_x86_64, 0xFFFFFFF0), {}, all_bad},
      {"shorter than 64 bytes", bf::pe_executable().substr(0, 63), {}, all_bad},
      {"empty", "", {}, all_bad},
      {"elf",
       "\x7f"
       "ELF" +
           std::string(60, '\0'),
       {},
       all_bad},
      {"thin x86-64", bf::macho_thin(bf::cpu_x86_64), {macX64}, intel},
      {"thin arm64", bf::macho_thin(bf::cpu_arm64), {macArm64}, arm},
      {"thin other cpu", bf::macho_thin(7), {}, all_bad},
  };
  // The slice table exists with 32-bit and with 64-bit offsets and sizes; both forms have to give
  // the same tags and verdicts.
  for (const bool wide : {false, true}) {
    const std::string form = wide ? " (64-bit records)" : " (32-bit records)";
    cases.push_back(
        {"universal x86-64 then arm64" + form, bf::universal({x64, a64}, wide, 0x1300), {macX64, macArm64}, both});
    cases.push_back(
        {"universal arm64 then x86-64" + form, bf::universal({a64, x64}, wide, 0x1300), {macArm64, macX64}, both});
    cases.push_back({"universal one slice" + form, bf::universal({x64}, wide, 0x1300), {macX64}, intel});
    cases.push_back({"universal 0 slices" + form, bf::universal({}, wide, 0x1300), {}, all_bad});
    cases.push_back(
        {"universal 8 slices" + form, bf::universal(std::vector(8, a64), wide, 0x1300), std::vector(8, macArm64), arm});
    // Eight slices are the limit. The ninth makes the whole file invalid, although it equals the
    // eight accepted ones.
    cases.push_back({"universal 9 slices" + form, bf::universal(std::vector(9, a64), wide, 0x1300), {}, all_bad});
    cases.push_back({"unknown slice inside" + form, bf::universal({other, x64}, wide, 0x1300), {macX64}, intel});
    // A slice with an unknown cpu gives no tag, but its bounds still count: 0x1280 + 0x100 =
    // 0x1380 lies past 0x1300, and the good x86-64 slice beside it does not rescue the file.
    cases.push_back(
        {"unknown slice outside" + form, bf::universal({{0x12, 0x1280, 0x100}, x64}, wide, 0x1300), {}, all_bad});
    // One byte less than the 32 bytes of a 64-bit Mach-O header.
    cases.push_back(
        {"unknown slice of 31 bytes" + form, bf::universal({{0x12, 0x1200, 31}, x64}, wide, 0x1300), {}, all_bad});
    cases.push_back({"only unknown slices" + form, bf::universal({other}, wide, 0x1300), {}, all_bad});
    // In 64 bytes three records have no room: 8 + 3 * 20 = 68 with 32-bit records and 8 + 3 * 32 =
    // 104 with 64-bit ones.
    cases.push_back({"records past the end" + form, bf::universal({x64}, wide, 0x1300, 3).substr(0, 64), {}, all_bad});
  }
  // In 64 bits this offset plus 0x200 wraps to 0x100, which would look like an end inside the
  // file.
  cases.push_back({"slice end overflowing",
                   bf::universal({{bf::cpu_arm64, 0xFFFFFFFFFFFFFF00, 0x200}}, true, 0x1300),
                   {},
                   all_bad});

  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "binary";
    write_file(file, c.bytes);
    const auto tags = read_binary_architecture(file);
    // An unrecognised file has to be an error; a successful but empty list of tags would not pass
    // here.
    if (c.tags.empty()) {
      EXPECT_EQ(code_of(tags), codes::INVALID_BINARY);
    } else {
      // On an unexpected error value_or gives an empty list, so the case is reported as a mismatch
      // and the loop goes on.
      EXPECT_EQ(tags.value_or(std::vector<PackageTarget>{}), c.tags);
    }
    EXPECT_EQ(verdicts(file), c.verdicts);
  }
}

// One Intel file gives three messages: the native-only one, the Rosetta one, and the plain
// mismatch on Windows. A file that cannot be recognised has its own message, whatever the target.
TEST_F(BinaryIdentityTest, ArchitectureMessagesAreTheSystemsOwn) {
  write_file(dir / "intel", bf::macho_thin(bf::cpu_x86_64));
  EXPECT_EQ(check_binary_architecture(storage(macArm64), dir / "intel", false).error().message, native_message);
  EXPECT_EQ(check_binary_architecture(storage(macArm64), dir / "intel", true).error().message,
            "Este emulador é Intel e precisa do Rosetta neste Mac. Instale o Rosetta pelo macOS e confira a "
            "preparação novamente.");
  EXPECT_EQ(check_binary_architecture(storage(windowsX64), dir / "intel", false).error().message, mismatch_message);
  write_file(dir / "pe", bf::pe_executable(bf::machine_i386));
  EXPECT_EQ(read_binary_architecture(dir / "pe").error().message, "Selecione um executável ou core nativo compatível.");
}

TEST_F(BinaryIdentityTest, LinksAndFoldersAreRefusedByTheManagedOpener) {
  // The link points to a valid executable, so the refusal can only come from the link itself.
  write_file(dir / "real", bf::pe_executable());
  std::filesystem::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(code_of(read_binary_architecture(dir / "link")), codes::UNSAFE_MANAGED_PATH);
  EXPECT_EQ(code_of(sha256_file(dir / "link")), codes::UNSAFE_MANAGED_PATH);
  EXPECT_EQ(code_of(sha256_file(dir)), codes::UNSAFE_MANAGED_PATH);
  // A missing file is an ordinary file system error, kept apart from a path that is refused.
  EXPECT_EQ(code_of(sha256_file(dir / "missing")), codes::FILESYSTEM_ERROR);
}

TEST_F(BinaryIdentityTest, HashingStopsAtHalfAGibibyte) {
  write_file(dir / "empty", "");
  // The known SHA-256 values of the empty input and of "abc" check the hash against the standard,
  // including the lower-case hex form.
  EXPECT_EQ(sha256_file(dir / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write_file(dir / "abc", "abc");
  EXPECT_EQ(sha256_file(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Sparse files: the limit costs no disk space.
  const auto sized = [&](const char* name, off_t size) {
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed ASSERT leaves only this lambda, not the test around it.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  // The limit is inclusive: 512 * 1024 * 1024 = 536870912 bytes are hashed, one byte more is
  // refused.
  sized("limit", 536870912);
  const auto digest = sha256_file(dir / "limit");
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->size(), 64u);
  sized("over", 536870913);
  EXPECT_EQ(code_of(sha256_file(dir / "over")), codes::INVALID_BINARY);
}

TEST(CoreIdentityTest, OnlyTheReviewedCoreOfTheNameAndTargetPasses) {
  const std::string fceumm_digest(64, 'a');
  const std::string snes_digest(64, 'b');
  auto entries = emulator_install::load_package_manifest().value();
  for (EmulatorPackage& entry : entries) {
    if (entry.id == "fceumm-windowsx64-20261011") entry.binary_sha256 = fceumm_digest;
    if (entry.id == "snes9x-macx64-20261011") entry.binary_sha256 = snes_digest;
  }
  // The copy needs at least 17 entries in the manifest. Without a digest it stands for a package
  // that cannot vouch for any file.
  EmulatorPackage unchecked = entries[16];
  unchecked.id = "unchecked";
  unchecked.binary_sha256 = std::nullopt;
  entries.push_back(unchecked);
  emulator_install::testing::ScopedPackageList list(json::write(entries).value());

  EXPECT_TRUE(check_core_identity("fceumm", windowsX64, fceumm_digest).has_value());
  // Digest and target are right here, but they belong to the entry of another core, so the name
  // has to match too.
  const auto other_name = check_core_identity("snes9x", windowsX64, fceumm_digest);
  ASSERT_EQ(code_of(other_name), codes::CORE_IDENTITY);
  EXPECT_EQ(other_name.error().message,
            "Este arquivo não é o core revisado para o console. Use Baixar e preparar ou importe os pacotes "
            "indicados.");
  // The digest is listed for the Intel Mac entry only and does not count for the ARM target.
  EXPECT_EQ(code_of(check_core_identity("snes9x", macArm64, snes_digest)), codes::CORE_IDENTITY);
  // The comparison is case-sensitive: 64 times 'A' is not 64 times 'a', although both are the same
  // hex number.
  EXPECT_EQ(code_of(check_core_identity("fceumm", windowsX64, std::string(64, 'A'))), codes::CORE_IDENTITY);
  // A null digest identifies nothing, not even an empty one.
  EXPECT_EQ(code_of(check_core_identity("fceumm", windowsX64, "")), codes::CORE_IDENTITY);

  // An object in place of the list makes the list itself unreadable. That is reported as invalid
  // data, not as a wrong core.
  emulator_install::testing::ScopedPackageList broken("{}");
  EXPECT_EQ(code_of(check_core_identity("fceumm", windowsX64, fceumm_digest)), codes::INVALID_DATA);
}

TEST_F(BinaryIdentityTest, CanonicalPathResolvesLinks) {
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "alias");
  // The comparison with dir / "real" holds only while the path of dir itself contains no link.
  EXPECT_EQ(canonical_path(dir / "alias" / ".").value(), dir / "real");
  EXPECT_FALSE(canonical_path(dir / "missing").has_value());
  // Each byte takes two digits, so 0x00 keeps both zeros.
  EXPECT_EQ(to_lower_hex(std::vector<std::uint8_t>{0x00, 0xAB, 0x7f}), "00ab7f");
  EXPECT_EQ(to_lower_hex({}), "");
}

}  // namespace
}  // namespace launcher::emulator
