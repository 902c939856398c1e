#include "package_list.hpp"

#include <algorithm>
#include <expected>
#include <vector>

#include "base/install_path.hpp"
#include "base/json.hpp"
#include "base/records/emulator.hpp"
#include "base/sha256.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/packages/package_transfer_internal.hpp"
#include "emulators/storage/emulator_storage_internal.hpp"
#include "list_file.hpp"

namespace launcher::package_list {
namespace {

namespace fs = std::filesystem;
namespace ei = emulator_install;

// The largest archive a review downloads; the reviewed archives are a small fraction of it.
constexpr std::uint64_t max_archive_bytes = std::uint64_t{4} << 30;
constexpr std::size_t max_address_bytes = 64 * 1024;

// What one archive gives its entry.
struct Observation {
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::optional<std::string> binary_sha256;  // only for an entry that carries one
};

// A review's outcome: the observation, or why there is none, in the reviewer's words.
using Review = std::expected<Observation, std::string>;

std::unexpected<std::string> failed(std::string_view what, const LauncherError& error) {
  return std::unexpected(std::string(what) + " (" + error.code + ": " + error.message + ")");
}

// The work folder, locked for the whole run: a second run on it fails at once. Each entry's archive is
// kept with the address it was downloaded from.
struct Work {
  fs::path root;  // canonical
  ei::PackageDownloadsLock downloads;

  fs::path archive_of(const EmulatorPackage& entry) const { return root / "archives" / entry.id; }
  fs::path address_of(const EmulatorPackage& entry) const { return root / "addresses" / entry.id; }
};

Result<Work> open_work(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder / "archives", error);
  if (!error) fs::create_directories(folder / "addresses", error);
  const fs::path root = error ? fs::path() : fs::canonical(folder, error);
  if (error) return std::unexpected(LauncherError::from_io_error());
  auto downloads = ei::lock_package_downloads(root);
  if (!downloads) return std::unexpected(downloads.error());
  // Unpacking scratch an interrupted run left behind.
  fs::remove_all(root / "emulators/staging", error);
  if (error) return std::unexpected(LauncherError::from_io_error());
  return Work{root, std::move(*downloads)};
}

// Keeps a downloaded archive for the entry, in place of the one kept, with the address it came from. The
// old address goes first, so an interrupted keep never pairs an archive with an address it did not come
// from.
Result<void> keep(const EmulatorPackage& entry, const fs::path& part, const Work& work) {
  std::error_code error;
  fs::remove(work.address_of(entry), error);
  if (!error) fs::rename(part, work.archive_of(entry), error);
  if (error) return std::unexpected(LauncherError::from_io_error());
  return replace_file(work.address_of(entry), entry.url, 0600);
}

// Whether the work folder keeps an archive downloaded from the entry's address.
Result<bool> kept_for_address(const EmulatorPackage& entry, const Work& work) {
  for (const fs::path& path : {work.archive_of(entry), work.address_of(entry)}) {
    const auto present = ei::entry_present(path);
    if (!present || !*present) return present;
  }
  const auto address =
      emulator_storage::read_small_file(work.address_of(entry), max_address_bytes, LauncherError::from_io_error());
  if (!address) return std::unexpected(address.error());
  return *address == entry.url;
}

// Downloads the entry's archive with the program's package transfer and keeps it.
std::expected<void, std::string> fetch(const EmulatorPackage& entry, const Work& work,
                                       const std::optional<fs::path>& ca_file) {
  const auto transfer = ei::package_http_client(std::nullopt, ca_file);
  if (!transfer) return failed("download failed", transfer.error());
  const auto part = ei::transfer_unreviewed_archive(entry.url, work.downloads.folder, entry.id + ".part",
                                                    max_archive_bytes, download::JobControl::unstoppable(), *transfer);
  if (!part) {
    const std::string& cause = part.error().cause;
    return failed(cause.empty() ? "download failed" : "download failed: " + cause, part.error().error);
  }
  if (auto kept = keep(entry, *part, work); !kept) return failed("download failed", kept.error());
  return {};
}

std::unexpected<std::string> unpacking_failed(const EmulatorPackage& entry, const LauncherError& error) {
  if (error.code == codes::ARCHIVE_LIMIT_EXCEEDED) {
    return failed("over the size limit: maxExpandedBytes " + std::to_string(entry.max_expanded_bytes), error);
  }
  if (error.code == codes::INVALID_ARCHIVE) return failed("a damaged archive, or links differing", error);
  if (error.code == codes::UNSUPPORTED_ARCHIVE && !entry.links.empty()) {
    return failed("not extractable here: this system does not create the links the entry declares", error);
  }
  if (error.code == codes::UNSUPPORTED_ARCHIVE || error.code == codes::PACKAGE_FORMAT) {
    return failed("not extractable here", error);
  }
  return failed("unpacking failed", error);
}

// Removes an unpacking's staging folder whatever the review's outcome.
struct StagingCleanup {
  fs::path path;
  ~StagingCleanup() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Hashes the kept archive and unpacks it as the program does, under the entry's budget and links; then
// the entry point must be there, built for every target, inside the bundle root.
Review observe(const EmulatorPackage& entry, const Work& work) {
  const fs::path archive_path = work.archive_of(entry);
  const auto archive = managed_path::open_regular_file(archive_path, false);
  if (!archive) return failed("archive unreadable", archive.error());
  const auto digest = sha256_file(archive->fd());
  if (!digest) return failed("archive unreadable", digest.error());

  EmulatorPackage observed = entry;
  observed.size_bytes = digest->size;
  observed.sha256 = digest->sha256;
  observed.binary_sha256.reset();  // computed here, not compared
  const auto staging = ei::create_staging(work.root);
  if (!staging) return failed("unpacking failed", staging.error());
  const StagingCleanup cleanup{staging->path};
  const auto files = ei::unpack_package(observed, *archive, archive_path, *staging, download::JobControl::unstoppable(),
                                        install::available_space_probe);
  if (!files) return unpacking_failed(entry, files.error());

  const auto entrypoint = std::ranges::find(*files, entry.entrypoint, &InstalledFile::path);
  if (entrypoint == files->end()) return std::unexpected("entrypoint missing: no file " + entry.entrypoint);
  for (const PackageTarget target : entry.targets) {
    if (auto serves = ei::check_entrypoint(observed, staging->path / "content", target); !serves) {
      return failed("entrypoint not built for " + json::write(target).value_or(""), serves.error());
    }
  }
  if (entry.bundle_root && !entry.entrypoint.starts_with(*entry.bundle_root + "/")) {
    return std::unexpected("entrypoint outside bundleRoot " + *entry.bundle_root);
  }
  Observation result{digest->size, digest->sha256, std::nullopt};
  if (entry.binary_sha256) result.binary_sha256 = entrypoint->sha256;
  return result;
}

Review review(const EmulatorPackage& entry, const Work& work, const Options& options) {
  if (entry.id.find('/') != std::string::npos || !install::validate_relative_path(entry.id)) {
    return std::unexpected("the id cannot name a file in the work folder");
  }
  // Checked before downloading: the image would be fetched only to be refused.
  if (entry.format == "dmg") return std::unexpected("not extractable here: disk images are unpacked on macOS only");
  if (options.offline) {
    const auto kept = kept_for_address(entry, work);
    if (!kept) return failed("archive unreadable", kept.error());
    if (!*kept) return std::unexpected("no archive kept for this address: run without --offline");
  } else if (auto fetched = fetch(entry, work, options.ca_file); !fetched) {
    return std::unexpected(fetched.error());
  }
  return observe(entry, work);
}

// Applies the observation to the entry; the changed fields as "name old → new", none when it held them all.
std::vector<std::string> apply(EmulatorPackage& entry, const Observation& observation, const std::string& today) {
  std::vector<std::string> changes;
  const auto change = [&](std::string_view field, auto& held, const auto& seen, const auto& text) {
    if (held == seen) return;
    changes.push_back(std::string(field) + " " + text(held) + " → " + text(seen));
    held = seen;
  };
  const auto plain = [](const std::string& value) { return value; };
  const auto number = [](std::uint64_t value) { return std::to_string(value); };
  const auto optional = [](const std::optional<std::string>& value) { return value.value_or("null"); };
  change("sizeBytes", entry.size_bytes, observation.size_bytes, number);
  change("sha256", entry.sha256, observation.sha256, plain);
  change("binarySha256", entry.binary_sha256, observation.binary_sha256, optional);
  if (!changes.empty()) change("observedAt", entry.observed_at, today, plain);
  return changes;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// The list with the values found, in place of the one read; false when it was replaced during the run.
Result<bool> write_list(const ListFile& list, const std::vector<EmulatorPackage>& entries) {
  const auto text = write_package_list(entries);
  if (!text) return std::unexpected(text.error());
  return replace_list(list, *text);
}

// What a run holds from its start to its end.
struct Run {
  ListFile list;
  std::vector<EmulatorPackage> entries;
  Work work;
};

// Takes the list and the work folder and checks what the review needs; otherwise why the run cannot start.
std::expected<Run, std::string> start(const Options& options) {
  const std::string list_name = options.list.string();
  auto list = take_list(options.list);
  if (!list) return std::unexpected(list.error());
  auto entries = read_package_list(list->text);
  if (!entries) {
    return std::unexpected("cannot read the package list " + list_name + " (" + entries.error().display() + ")");
  }
  if (entries->empty())
    return std::unexpected("the package list " + list_name + " has no entry, which the build refuses");
  if (options.only && std::ranges::find(*entries, *options.only, &EmulatorPackage::id) == entries->end()) {
    return std::unexpected("no entry of " + list_name + " has the id " + *options.only);
  }
  if (options.ca_file && !ei::package_http_client(std::nullopt, options.ca_file)) {
    return std::unexpected("cannot use the CA file " + options.ca_file->string() +
                           ": no certificate can be read from it");
  }
  auto work = open_work(options.work);
  if (!work) {
    return std::unexpected("cannot use the work folder " + options.work.string() + " (" + work.error().code + ": " +
                           work.error().message + ")");
  }
  return Run{std::move(*list), std::move(*entries), std::move(*work)};
}

}  // namespace

int run(const Options& options, std::ostream& report, std::ostream& errors) {
  auto started = start(options);
  if (!started) {
    errors << started.error() << "\n";
    return 2;
  }
  Run& run = *started;
  int unchanged = 0;
  int changed = 0;
  int failures = 0;
  for (EmulatorPackage& entry : run.entries) {
    if (options.only && entry.id != *options.only) continue;
    const Review observed = review(entry, run.work, options);
    if (!observed) {
      ++failures;
      report << "failed " << entry.id << ": " << observed.error() << "\n" << std::flush;
      continue;
    }
    const auto changes = apply(entry, *observed, options.today);
    if (changes.empty()) {
      ++unchanged;
      report << "unchanged " << entry.id << "\n" << std::flush;
    } else {
      ++changed;
      report << "changed " << entry.id << ": " << joined(changes) << "\n" << std::flush;
    }
  }
  report << unchanged << " unchanged, " << changed << " changed, " << failures << " failed; ";
  if (changed == 0) {
    report << options.list.string() << " left as it was\n";
  } else if (auto written = write_list(run.list, run.entries); !written) {
    report << "cannot write " << options.list.string() << " (" << written.error().code << ")\n";
    return 2;
  } else if (!*written) {
    report << options.list.string() << " was replaced during the run: left as it is, nothing written\n";
    return 2;
  } else {
    report << options.list.string() << " written\n";
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace launcher::package_list
