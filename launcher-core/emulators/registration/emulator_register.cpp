// The registration procedure: the chosen files are proven to be the profile's reviewed emulator (and
// core), asked for their version where that proves something, prepared for use and stored.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "emulators/packages/emulator.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "emulators/registration/emulator_registration_internal.hpp"
#include "emulators/storage/canonical_path.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "os/pe_runner.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"

namespace launcher::emulator {
namespace {

namespace fs = std::filesystem;

// ---- Version probe ---------------------------------------------------------------------------------

std::unexpected<LauncherError> probe_timeout() {
  return fail(codes::EMULATOR_TIMEOUT, "O emulador não respondeu à consulta de versão.");
}

// Ends the child before the probe answers `outcome`; a child that cannot be ended is a file-system failure.
Result<std::string> kill_then(os::Process& process, std::unexpected<LauncherError> outcome) {
  if (auto ended = process.kill_and_wait(); !ended) return std::unexpected(LauncherError::from_io_error());
  return outcome;
}

// Only standard output is piped, because that is the one stream the probe reads. Input is null so
// the child cannot wait for typing, and errors are discarded so that they neither mix with the
// version text nor fill a pipe nobody empties. The command goes through through_pe_runner before
// it is spawned, so the process started may be a runner rather than the executable itself.
Result<os::Process> start_probe(const fs::path& executable) {
  os::ProcessCommand command;
  command.program = executable;
  command.arguments = {"--version"};
  command.input = os::Stdio::null;
  command.output = os::Stdio::pipe;
  command.error = os::Stdio::null;
  auto started = os::through_pe_runner(std::move(command));
  if (!started) return std::unexpected(started.error());
  auto process = os::Process::spawn(*started);
  if (!process) return std::unexpected(LauncherError::from_io_error());
  return std::move(*process);
}

// ---- Version statements ----------------------------------------------------------------------------

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// The code point at `at` and the index after it; the text is valid UTF-8.
std::pair<UChar32, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  // U8_NEXT moves the index past the whole sequence, so a two-byte character at index 3 returns 5
  // as the next index. The callers rely on this to cut the text only between characters.
  UChar32 c = 0;
  auto index = static_cast<std::int32_t>(at);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), index, static_cast<std::int32_t>(text.size()), c);
  return {c, static_cast<std::size_t>(index)};
}

// The next run of characters that are not Unicode white space, from `at` on; empty at the end.
std::string_view next_word(std::string_view text, std::size_t& at) {
  // The text's size stands for "no word begun yet". On return `at` rests on the white space that
  // ended the word, so the next call skips it and goes on: in "Version: 1.2" the first call
  // returns "Version:" and leaves 8, the second returns "1.2" and leaves 12, and a third returns
  // an empty view.
  std::size_t start = text.size();
  while (at < text.size()) {
    const auto [c, next] = code_point_at(text, at);
    if (is_white_space(c)) {
      if (start != text.size()) return text.substr(start, at - start);
    } else if (start == text.size()) {
      start = at;
    }
    at = next;
  }
  return start == text.size() ? std::string_view() : text.substr(start);
}

// One forward pass notes where the first visible character starts and where the latest one ends,
// so white space between words is kept. For " v1.2 \n" first is 1 and end is 5, which gives
// "v1.2". Text of white space alone never moves first and gives an empty view. The result points
// into the argument's memory.
std::string_view trim_white_space(std::string_view text) {
  std::size_t at = 0;
  std::size_t first = text.size(), end = 0;
  while (at < text.size()) {
    const auto [c, next] = code_point_at(text, at);
    if (!is_white_space(c)) {
      first = std::min(first, at);
      end = next;
    }
    at = next;
  }
  return first == text.size() ? std::string_view() : text.substr(first, end - first);
}

// ---- Procedure -------------------------------------------------------------------------------------

std::unexpected<LauncherError> filesystem_error() { return std::unexpected(LauncherError::from_io_error()); }

// The executable is the reviewed PPSSPP build when the list names its digest for this version and target.
Result<void> require_reviewed_ppsspp(PackageTarget target, std::string_view version, std::string_view digest) {
  // All four conditions must hold for the same entry. A digest listed for another version or
  // another target does not count, even if the wanted version appears elsewhere in the list.
  const auto entries = emulator_install::load_package_manifest();
  if (!entries) return std::unexpected(entries.error());
  const bool reviewed = std::ranges::any_of(*entries, [&](const EmulatorPackage& entry) {
    return entry.name == "PPSSPP" && entry.version == version &&
           std::ranges::find(entry.targets, target) != entry.targets.end() && entry.binary_sha256 == digest;
  });
  if (reviewed) return {};
  return fail(codes::PACKAGE_REQUIRED, "Selecione o executável do pacote oficial revisado do PPSSPP.");
}

// The two emulators print their version differently: RetroArch's is searched for line by line,
// while PPSSPP's whole output has to be the version. Any kind other than RetroArch is read the
// PPSSPP way, so a further kind that gets probed needs a branch of its own.
Result<void> check_reported_version(EmulatorKind kind, const fs::path& executable, std::string_view version) {
  const auto output = capture_version_output(executable);
  if (!output) return std::unexpected(output.error());
  const bool matches = kind == EmulatorKind::retroArch ? scan_version_output(*output, version)
                                                       : ppsspp_version_matches(*output, version);
  if (matches) return {};
  return fail(codes::EMULATOR_VERSION, "O executável informou uma versão diferente do perfil revisado.");
}

// What the emulator needs besides its files, prepared on the pool: the folder it keeps data in, if any.
struct Prepared {
  // At most one of the two is set: this one for PPSSPP, the other for standalone emulators, and
  // neither for RetroArch. Both go unchanged into the stored registration.
  std::optional<fs::path> memstick_directory;
  std::optional<fs::path> data_directory;
};

// Each branch starts work on the pool and blocks until it is done, so the caller must not occupy a
// thread that the pool needs to run that work. The RetroArch task captures copies of the root, the
// path and the job control, and therefore does not depend on this call's references. Any kind not
// named here is treated as one with a data folder.
Result<Prepared> prepare_for_kind(runtime::BlockingPool& pool, const EmulatorStorage& storage, EmulatorKind kind,
                                  const fs::path& executable, const download::JobControl& control) {
  if (kind == EmulatorKind::retroArch) {
    auto resources =
        pool.spawn_blocking(
                [root = storage.root, executable, control] {
                  return emulator_install::prepare_retroarch_resources(root, executable, control);
                },
                LauncherError{codes::EMULATOR_RESOURCES, "A preparação dos recursos do RetroArch foi interrompida."})
            .get();
    if (!resources) return std::unexpected(resources.error());
    return Prepared{};
  }
  if (kind == EmulatorKind::ppsspp) {
    auto folder = ppsspp_save_directory_task(pool, executable, storage.root, storage.target).get();
    if (!folder) return std::unexpected(folder.error());
    return Prepared{std::move(*folder), std::nullopt};
  }
  auto folder = prepare_data_directory_task(pool, storage.root, executable, kind, storage.target).get();
  if (!folder) return std::unexpected(folder.error());
  return Prepared{std::nullopt, std::move(*folder)};
}

// Steps after the version check and the data-folder lock: the proof of the files, their preparation and
// the stored row.
Result<EmulatorRegistration> register_files(runtime::BlockingPool& pool, const EmulatorStorage& storage,
                                            const EmulatorProfile& profile, const fs::path& executable_argument,
                                            const std::optional<fs::path>& core_argument, std::string_view version,
                                            const download::JobControl& control) {
  const EmulatorKind kind = profile.kind;
  // From here on only the canonical path is used, for the checks, the probe and the stored row.
  // The official-package check compares paths as written, so another spelling of the same file
  // would not match there.
  const auto executable = canonical_path(executable_argument);
  if (!executable) return filesystem_error();
  // This one digest serves the package check, the PPSSPP check and the stored row, where
  // check_registration_current later compares it with the file on disk.
  const auto digest = sha256_file(*executable);
  if (!digest) return std::unexpected(digest.error());
  if (standalone(kind)) {
    // The last argument asks for the installed package to be verified as well, which the check of
    // an existing registration leaves out.
    if (auto official = require_official_package(storage, profile.id, *executable, *digest, true); !official) {
      return std::unexpected(official.error());
    }
  }
  if (auto architecture = check_binary_architecture(storage, *executable, standalone(kind)); !architecture) {
    return std::unexpected(architecture.error());
  }

  std::optional<fs::path> core;
  if (core_argument) {
    auto canonical = canonical_path(*core_argument);
    if (!canonical) return filesystem_error();
    core = std::move(*canonical);
  }
  // Core and kind must agree in both directions: RetroArch without a core is refused, and so is
  // any other emulator with one. Below this point a core is present exactly when the kind is
  // RetroArch.
  if (kind == EmulatorKind::retroArch && !core) {
    return fail(codes::CORE_MISSING, "Selecione o core exigido por este console.");
  }
  if (kind != EmulatorKind::retroArch && core) {
    return fail(codes::CORE_UNEXPECTED, "Este emulador não utiliza um core separado.");
  }
  if (core) {
    if (auto architecture = check_binary_architecture(storage, *core, false); !architecture) {
      return std::unexpected(architecture.error());
    }
  }

  if (kind == EmulatorKind::ppsspp) {
    // This comes before the probe, so a PPSSPP executable whose digest is not listed is refused
    // without being started.
    if (auto reviewed = require_reviewed_ppsspp(storage.target, version, *digest); !reviewed) {
      return std::unexpected(reviewed.error());
    }
  }
  // On Windows the digest has already settled PPSSPP's version; standalone emulators are never started.
  const bool probe =
      kind == EmulatorKind::retroArch || (kind == EmulatorKind::ppsspp && storage.target != PackageTarget::windowsX64);
  if (probe) {
    if (auto reported = check_reported_version(kind, *executable, version); !reported) {
      return std::unexpected(reported.error());
    }
  }

  std::optional<std::string> core_digest;
  if (core) {
    auto hashed = sha256_file(*core);
    if (!hashed) return std::unexpected(hashed.error());
    core_digest = std::move(*hashed);
  }
  // A profile that names a core accepts only a file whose digest passes the identity check for
  // that name and target. The core's file name plays no part in this call.
  if (profile.core_name && core_digest) {
    if (auto identity = check_core_identity(*profile.core_name, storage.target, *core_digest); !identity) {
      return std::unexpected(identity.error());
    }
  }

  // Preparation waits until every proof has succeeded, so files that are refused cause no folders
  // or resources to be prepared for them.
  auto prepared = prepare_for_kind(pool, storage, kind, *executable, control);
  if (!prepared) return std::unexpected(prepared.error());
  // The identity flag can follow from the profile alone: a RetroArch profile that names a core has
  // one by now, and a failed identity check would have returned earlier. The core and its digest
  // are moved into the record, so neither variable may be read after this.
  EmulatorRegistration registration{.profile_id = profile.id,
                                    .binary = *executable,
                                    .core = std::move(core),
                                    .version = std::string(version),
                                    .binary_sha256 = *digest,
                                    .core_sha256 = std::move(core_digest),
                                    .core_identity_verified = profile.core_name.has_value(),
                                    .memstick_directory = std::move(prepared->memstick_directory),
                                    .data_directory = std::move(prepared->data_directory)};
  // The last point at which cancelling keeps the row from being written; a registration stored
  // earlier for the profile then stays as it was.
  if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
  if (auto saved = save_registration(storage, registration); !saved) return std::unexpected(saved.error());
  return registration;
}

}  // namespace

// Runs the executable with --version and returns what it printed, accepting only output that is
// within the size limit, valid UTF-8 and followed by exit code 0. One deadline covers both reading
// and waiting for the exit, so a child that prints slowly has less time left to finish.
Result<std::string> capture_version_output(const fs::path& executable) {
  auto process = start_probe(executable);
  if (!process) return std::unexpected(process.error());
  // From the start on: the runner's own preparation before it (a new Wine prefix) is not the emulator's time.
  const auto deadline = runtime::Clock::now() + version_probe_limit;
  const auto output = process->take_output();

  std::string text;
  std::array<std::byte, 4096> buffer{};
  while (text.size() <= max_version_output) {
    // Room for one byte beyond the limit is what tells output that exactly fills it from output
    // that exceeds it: with the text at the limit, room is 1, and any byte that arrives ends the
    // loop and is refused below. Room never reaches 0 inside the loop, where an empty read would
    // look like the end of the output.
    const std::size_t room = std::min(buffer.size(), max_version_output + 1 - text.size());
    const auto read = os::read_some(output.fd(), std::span(buffer.data(), room), runtime::StopSignal{}, deadline);
    if (!read && read.error() == std::errc::timed_out) return kill_then(*process, probe_timeout());
    if (!read) return filesystem_error();  // the handle's end kills and reaps the child
    if (*read == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
  if (text.size() > max_version_output) return kill_then(*process, std::unexpected(invalid_binary_error()));

  // The end of the output shows only that the pipe was closed, not that the child has exited,
  // hence this second wait. An empty status means it was still running at the deadline, and it is
  // then killed and reported as a timeout.
  const auto status = process->wait(runtime::StopSignal{}, deadline);
  if (!status) return filesystem_error();
  if (!*status) return kill_then(*process, probe_timeout());
  if ((*status)->code != 0) return std::unexpected(invalid_binary_error());
  if (!valid_utf8(text)) return std::unexpected(invalid_binary_error());
  return text;
}

// A line counts only if its first word is exactly "Version:" and its second is exactly the wanted
// version; later words are ignored. For version 1.2, "Version: 1.2 (abc)" matches, while "Version:
// 1.2.1" and "App Version: 1.2" do not. Lines before the matching one are skipped, so other
// start-up messages do no harm.
bool scan_version_output(std::string_view output, std::string_view version) {
  if (!valid_utf8(output)) return false;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t at = 0;
    // The left call has to run first, since it moves `at` past the label; && guarantees that order
    // and skips the second call when the label differs.
    if (next_word(line, at) == "Version:" && next_word(line, at) == version) return true;
  }
  return false;
}

// Unlike the line search for RetroArch, nothing may surround the version except white space and
// the leading letter: "v1.2\n" matches 1.2, but "v1.2 beta" does not.
bool ppsspp_version_matches(std::string_view output, std::string_view version) {
  if (!valid_utf8(output)) return false;
  std::string_view text = trim_white_space(output);
  while (text.starts_with('v')) text.remove_prefix(1);
  return text == version;
}

Result<EmulatorRegistration> register_emulator(runtime::BlockingPool& pool, const EmulatorStorage& storage,
                                               std::string_view profile_id, const fs::path& executable,
                                               const std::optional<fs::path>& core, std::string_view version,
                                               const download::JobControl& control) {
  if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
  const auto profile = find_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  // The caller states the version it believes it prepared, and a difference from the profile's
  // ends the procedure before the data folder is locked or any file is read.
  if (version != profile->version) {
    return fail(codes::EMULATOR_VERSION, "A versão selecionada não corresponde ao perfil revisado.");
  }
  // Held until the procedure ends, so no session of the emulator starts while its folder is prepared.
  std::optional<emulator_storage::DataDirectoryLock> lock;
  // Only standalone kinds take the lock. For the others the optional stays empty and
  // register_files runs without one.
  if (standalone(profile->kind)) {
    auto locked = emulator_storage::lock_data_directory(storage.root, profile->kind, storage.target);
    if (!locked) return std::unexpected(locked.error());
    lock.emplace(std::move(*locked));
  }
  return register_files(pool, storage, *profile, executable, core, version, control);
}

}  // namespace launcher::emulator

namespace launcher {

runtime::BlockingTask<std::filesystem::path> ppsspp_save_directory_task(runtime::BlockingPool& pool,
                                                                        std::filesystem::path executable,
                                                                        std::filesystem::path root,
                                                                        PackageTarget target) {
  // The paths are moved into the task, which therefore owns all it uses and can outlive the
  // caller's variables. The memory stick folder is worked out first because preparing the save
  // folder needs it; a failure there is returned with nothing prepared.
  return pool.spawn_blocking(
      [executable = std::move(executable), root = std::move(root), target]() -> Result<std::filesystem::path> {
        const auto memstick = emulator_storage::ppsspp_memstick_directory(executable, target);
        if (!memstick) return std::unexpected(memstick.error());
        return emulator_storage::prepare_ppsspp_save_directory(root, *memstick);
      },
      LauncherError{codes::SAVE_DIRECTORY_PENDING, "A verificação da pasta de saves foi interrompida."});
}

}  // namespace launcher
