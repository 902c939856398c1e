/*
 * Tells what a binary is from bytes read through an open descriptor. One path hashes the whole
 * content; the other reads the first 64 bytes, picks the format by its leading magic number and
 * hands universal and PE files to their own parsers. The resulting targets are then compared with
 * the storage's target, and a core's digest with the entries of the package list. Both paths take
 * the length from the descriptor they read, so length and bytes belong to the same file even if
 * the path is replaced meanwhile.
 */
#include "emulators/packages/emulator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>

#include "base/little_endian.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t cpu_x86_64 = 0x01000007;
constexpr std::uint32_t cpu_arm64 = 0x0100000C;
// Just enough to include the PE header offset, a 4-byte field at 0x3C: 60 + 4 = 64.
constexpr std::size_t header_bytes = 64;
// The 4-byte signature plus the 20-byte COFF header. Only the first 6 bytes are examined, but the
// file must hold all 24.
constexpr std::size_t pe_header_bytes = 24;
constexpr std::uint16_t pe_machine_x86_64 = 0x8664;

std::unexpected<LauncherError> invalid_binary() { return std::unexpected(invalid_binary_error()); }

std::unexpected<LauncherError> architecture_mismatch() {
  return fail(codes::EMULATOR_ARCHITECTURE, "A arquitetura do binário não corresponde a este computador.");
}

Result<std::uint64_t> file_length(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(LauncherError::from_io_error(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

// Exactly `size` bytes at `offset`; a short read is as bad as a failed one.
template <std::size_t N>
bool read_exactly(int fd, std::array<std::uint8_t, N>& out, std::size_t size, std::uint64_t offset) {
  // pread may deliver fewer bytes than asked, so the loop continues behind what has arrived. An
  // interrupted call is repeated; end of file (0) and other errors give false. The caller must
  // keep `size` within N, since the array's bound is not checked here.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<PackageTarget> mac_target(std::uint64_t cpu_type) {
  if (cpu_type == cpu_x86_64) return PackageTarget::macX64;
  if (cpu_type == cpu_arm64) return PackageTarget::macArm64;
  return std::nullopt;
}

// A universal file: 1 to 8 slice records of 20 bytes (32-bit offsets) or 32 bytes (64-bit offsets).
// Every slice, known or not, must be at least 32 bytes and lie inside the file.
Result<std::vector<PackageTarget>> universal_slices(int fd, std::span<const std::uint8_t> header, bool wide,
                                                    std::uint64_t length) {
  const std::uint64_t count = big_endian(header, 4, 4);
  // The bound keeps the loop short. It also turns away Java class files, which share the magic
  // 0xCAFEBABE but hold their version in these bytes, for example 52.
  if (count < 1 || count > 8) return invalid_binary();
  const std::size_t record_size = wide ? 32 : 20;
  std::vector<PackageTarget> targets;
  std::array<std::uint8_t, 32> record{};
  for (std::uint64_t i = 0; i < count; ++i) {
    // Records follow the 8-byte header directly: with 20-byte records the second one (i = 1)
    // starts at 8 + 20 = 28.
    if (!read_exactly(fd, record, record_size, 8 + i * record_size)) return invalid_binary();
    const std::uint64_t offset = wide ? big_endian(record, 8, 8) : big_endian(record, 8, 4);
    const std::uint64_t size = wide ? big_endian(record, 16, 8) : big_endian(record, 12, 4);
    // Offset is compared first so that length - offset cannot wrap, and offset + size, which could
    // overflow with 64-bit fields, is never formed. With length 1000, offset 900 and size 200, the
    // test 200 > 100 refuses the slice.
    if (size < 32 || offset > length || size > length - offset) return invalid_binary();
    if (const auto target = mac_target(big_endian(record, 0, 4))) targets.push_back(*target);
  }
  // Slices for other processors were skipped without complaint, but a file that has nothing else
  // is refused.
  if (targets.empty()) return invalid_binary();
  return targets;
}

Result<std::vector<PackageTarget>> pe_machine(int fd, std::span<const std::uint8_t> header, std::uint64_t length) {
  const std::uint64_t pe_offset = little_endian(header, 0x3C, 4);
  // The offset comes from a 32-bit field and is added in 64 bits, so the sum cannot wrap.
  if (pe_offset + pe_header_bytes > length) return invalid_binary();
  std::array<std::uint8_t, pe_header_bytes> pe{};
  if (!read_exactly(fd, pe, pe.size(), pe_offset)) return invalid_binary();
  const bool signature = pe[0] == 'P' && pe[1] == 'E' && pe[2] == 0 && pe[3] == 0;
  // A PE file for another machine, such as a 32-bit one, is reported as an invalid binary and not
  // as an architecture mismatch.
  if (!signature || little_endian(pe, 4, 2) != pe_machine_x86_64) return invalid_binary();
  return std::vector{PackageTarget::windowsX64};
}

bool holds(const std::vector<PackageTarget>& targets, PackageTarget target) {
  return std::ranges::find(targets, target) != targets.end();
}

}  // namespace

LauncherError invalid_binary_error() {
  return LauncherError{codes::INVALID_BINARY, "Selecione um executável ou core nativo compatível."};
}

Result<std::string> sha256_file(const fs::path& path) {
  const auto file = managed_path::open_regular_file(path, false);
  if (!file) return std::unexpected(file.error());
  const auto length = file_length(file->fd());
  if (!length) return std::unexpected(length.error());
  // Refuses an oversized file before any of it is read.
  if (*length > max_hashed_bytes) return invalid_binary();
  // The length is only what the file held when opened: a file that keeps growing is cut off here.
  const auto within_cap = [](std::span<const std::uint8_t> block, std::uint64_t offset) -> Result<void> {
    // A file of exactly max_hashed_bytes passes; one byte more is refused.
    if (offset + block.size() > max_hashed_bytes) return invalid_binary();
    return {};
  };
  const auto digest = launcher::sha256_file(file->fd(), {}, within_cap);
  if (!digest) return std::unexpected(digest.error());
  return digest->sha256;
}

Result<std::vector<PackageTarget>> read_binary_architecture(const fs::path& path) {
  const auto file = managed_path::open_regular_file(path, false);
  if (!file) return std::unexpected(file.error());
  const auto length = file_length(file->fd());
  if (!length) return std::unexpected(length.error());
  std::array<std::uint8_t, header_bytes> header{};
  // A file shorter than 64 bytes is invalid in every format, even if its magic number is right.
  if (!read_exactly(file->fd(), header, header.size(), 0)) return invalid_binary();

  // Universal headers are stored big-endian. A thin 64-bit Mach-O file is little-endian and starts
  // with the bytes CF FA ED FE, which is why its processor type below is read with little_endian.
  const std::uint64_t magic = big_endian(header, 0, 4);
  if (magic == 0xCAFEBABE || magic == 0xCAFEBABF) {
    return universal_slices(file->fd(), header, magic == 0xCAFEBABF, *length);
  }
  if (magic == 0xCFFAEDFE) {
    if (const auto target = mac_target(little_endian(header, 4, 4))) return std::vector{*target};
    return invalid_binary();
  }
  if (header[0] == 'M' && header[1] == 'Z') return pe_machine(file->fd(), header, *length);
  return invalid_binary();
}

Result<void> check_binary_architecture(const EmulatorStorage& storage, const fs::path& path, bool rosetta_allowed) {
  const auto tags = read_binary_architecture(path);
  if (!tags) return std::unexpected(tags.error());
  const PackageTarget target = storage.target;
  // False for a universal file that holds both slices, since the native one is then used.
  const bool intel_only_on_arm = target == PackageTarget::macArm64 && !holds(*tags, PackageTarget::macArm64) &&
                                 holds(*tags, PackageTarget::macX64);
  // Comes before the general comparison so that the user is told which package to choose instead
  // of getting the plain mismatch message.
  if (intel_only_on_arm && !rosetta_allowed) {
    return fail(codes::EMULATOR_ARCHITECTURE,
                "Este perfil exige um executável e core nativos. Selecione o pacote ARM64 ou universal neste Mac.");
  }
  if (target == PackageTarget::unsupported) return architecture_mismatch();
  if (holds(*tags, target)) return {};
  if (intel_only_on_arm) {
    return fail(codes::ROSETTA_REQUIRED,
                "Este emulador é Intel e precisa do Rosetta neste Mac. Instale o Rosetta pelo macOS e confira a "
                "preparação novamente.");
  }
  return architecture_mismatch();
}

Result<void> check_core_identity(std::string_view core_name, PackageTarget target, std::string_view core_digest) {
  const auto entries = emulator_install::load_package_manifest();
  if (!entries) return std::unexpected(entries.error());
  // Name, target and digest must agree within one entry. The target has to be listed itself: an
  // entry for macX64 alone does not identify a core for macArm64. The version plays no part.
  const bool identified = std::ranges::any_of(*entries, [&](const EmulatorPackage& entry) {
    return entry.name == core_name && holds(entry.targets, target) && entry.binary_sha256 == core_digest;
  });
  if (identified) return {};
  return fail(codes::CORE_IDENTITY,
              "Este arquivo não é o core revisado para o console. Use Baixar e preparar ou importe os pacotes "
              "indicados.");
}

}  // namespace launcher::emulator
