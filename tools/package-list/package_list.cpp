#include "package_list.hpp"

#include <algorithm>
#include <expected>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/install_path.hpp"
#include "base/json.hpp"
#include "base/records/emulator.hpp"
#include "base/sha256.hpp"
#include "emulators/packages/emulator_install.hpp"
#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/packages/package_transfer_internal.hpp"

namespace launcher::package_list {
namespace {

namespace fs = std::filesystem;
namespace ei = emulator_install;

constexpr std::uintmax_t max_list_bytes = 16 * 1024 * 1024;
// The largest archive a review downloads; the reviewed archives are a small fraction of it.
constexpr std::uint64_t max_archive_bytes = std::uint64_t{4} << 30;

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

// The work folder, locked for the whole run: a second run on it fails at once.
struct Work {
  fs::path root;  // canonical
  ei::PackageDownloadsLock downloads;

  fs::path archive_of(const EmulatorPackage& entry) const { return root / "archives" / entry.id; }
};

Result<Work> open_work(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder / "archives", error);
  const fs::path root = error ? fs::path() : fs::canonical(folder, error);
  if (error) return std::unexpected(LauncherError::from_io_error());
  auto downloads = ei::lock_package_downloads(root);
  if (!downloads) return std::unexpected(downloads.error());
  // Unpacking scratch an interrupted run left behind.
  fs::remove_all(root / "emulators/staging", error);
  if (error) return std::unexpected(LauncherError::from_io_error());
  return Work{root, std::move(*downloads)};
}

// Downloads the entry's archive with the program's package transfer and keeps it, replacing the one kept.
std::expected<void, std::string> fetch(const EmulatorPackage& entry, const Work& work,
                                       const std::optional<fs::path>& ca_file) {
  const auto transfer = ei::package_http_client(ca_file);
  if (!transfer) return failed("unreachable", transfer.error());
  const auto part = ei::transfer_unreviewed_archive(entry.url, work.downloads.folder, entry.id + ".part",
                                                    max_archive_bytes, download::JobControl::unstoppable(), *transfer);
  if (!part) {
    const std::string& code = part.error().code;
    if (code == codes::PACKAGE_NETWORK || code == codes::PACKAGE_HTTP || code == codes::PACKAGE_RESPONSE) {
      return failed("unreachable", part.error());
    }
    if (code == codes::PACKAGE_CHECKSUM) {
      return failed("download refused: over 4 GiB, or not the length its origin declared", part.error());
    }
    return failed("download failed", part.error());
  }
  std::error_code error;
  fs::rename(*part, work.archive_of(entry), error);
  if (error) return failed("download failed", LauncherError::from_io_error());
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
    if (const auto kept = ei::entry_present(work.archive_of(entry)); kept && !*kept) {
      return std::unexpected("no archive kept in the work folder: run without --offline");
    }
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

Result<std::vector<EmulatorPackage>> read_list(const fs::path& list) {
  std::error_code error;
  const auto size = fs::file_size(list, error);
  if (error || size > max_list_bytes) return std::unexpected(LauncherError::from_io_error());
  std::ifstream in(list, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) return std::unexpected(LauncherError::from_io_error());
  return read_package_list(text);
}

// Writes the whole list beside the old one, then puts it in its place: never a half-written list.
Result<void> write_list(const fs::path& list, const std::vector<EmulatorPackage>& entries) {
  const auto text = write_package_list(entries);
  if (!text) return std::unexpected(text.error());
  const fs::path written = list.native() + ".new";
  std::ofstream out(written, std::ios::binary | std::ios::trunc);
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  out.close();
  std::error_code error;
  if (out) fs::rename(written, list, error);
  if (!out || error) {
    fs::remove(written, error);
    return std::unexpected(LauncherError::from_io_error());
  }
  return {};
}

}  // namespace

int run(const Options& options, std::ostream& report) {
  auto entries = read_list(options.list);
  if (!entries) {
    report << "cannot read the package list " << options.list.string() << " (" << entries.error().code << ")\n";
    return 2;
  }
  if (options.only && std::ranges::find(*entries, *options.only, &EmulatorPackage::id) == entries->end()) {
    report << "no entry of " << options.list.string() << " has the id " << *options.only << "\n";
    return 2;
  }
  const auto work = open_work(options.work);
  if (!work) {
    report << "cannot use the work folder " << options.work.string() << " (" << work.error().code << ": "
           << work.error().message << ")\n";
    return 2;
  }
  int unchanged = 0;
  int changed = 0;
  int failures = 0;
  for (EmulatorPackage& entry : *entries) {
    if (options.only && entry.id != *options.only) continue;
    const Review observed = review(entry, *work, options);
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
  } else if (auto written = write_list(options.list, *entries); !written) {
    report << "cannot write " << options.list.string() << "\n";
    return 2;
  } else {
    report << options.list.string() << " written\n";
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace launcher::package_list
