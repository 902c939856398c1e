#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/console_profiles.hpp"
#include "base/install_path.hpp"
#include "base/utf8.hpp"
#include "install/install.hpp"
#include "install/install_internal.hpp"
#include "os/managed_path.hpp"
#include "queue/download_http.hpp"
#include "queue/download_store.hpp"
#include "runtime/joined_thread.hpp"

namespace launcher::install {
namespace fs = std::filesystem;

namespace {

std::unexpected<LauncherError> changed() { return std::unexpected(installation_changed()); }
std::unexpected<LauncherError> io_failure() { return std::unexpected(filesystem_error()); }

// The job's manifest, or the installation's own once the job has left the queue: clearing finished
// downloads must not strand the games they installed.
Result<InstallManifest> manifest_for(const LibraryStore& store, const Receipt& receipt) {
  auto manifest = download_store::load_job_manifest(store, receipt.job_id);
  if (manifest) {
    if (!(*manifest == receipt.installation.manifest)) return changed();
    return manifest;
  }
  if (manifest.error().code != codes::DOWNLOAD_NOT_FOUND) return manifest;
  if (auto valid = download_http::validate_install_manifest(receipt.installation.manifest); !valid) {
    return std::unexpected(valid.error());
  }
  return receipt.installation.manifest;
}

// The size of each listed file as the walk read it, or none for what is not a regular file: the quick
// check needs nothing more, so no file is looked up twice.
using FileSizes = std::unordered_map<std::string, std::optional<std::uint64_t>>;

// Walks the open content folder depth first, one open descriptor per level, each folder opened below
// its parent without following a link.
Result<Listing> walk_content(const managed_path::OpenFile& content, FileSizes* sizes) {
  struct Level {
    managed_path::OpenFile folder;
    std::string relative;
  };
  Listing listing;
  std::vector<Level> stack;
  auto top = managed_path::OpenFile(listing_of(content));
  if (top.fd() < 0) return io_failure();
  stack.push_back({std::move(top), ""});
  while (!stack.empty()) {
    Level level = std::move(stack.back());
    stack.pop_back();
    const int dir = level.folder.fd();
    std::vector<std::string> inner;
    auto listed = for_each_entry(listing_of(level.folder), [&](std::string_view name) -> Result<void> {
      if (!valid_utf8(name)) return changed();
      std::string path = level.relative.empty() ? std::string(name) : level.relative + "/" + std::string(name);
      if (auto valid = validate_relative_path(path); !valid) return valid;
      struct stat info {};
      if (::fstatat(dir, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return io_failure();
      if (S_ISLNK(info.st_mode)) return changed();
      if (S_ISDIR(info.st_mode)) {
        inner.emplace_back(name);
        listing.directories.insert(std::move(path));
      } else {
        if (sizes) {
          (*sizes)[path] =
              S_ISREG(info.st_mode) ? std::optional(static_cast<std::uint64_t>(info.st_size)) : std::nullopt;
        }
        listing.files.insert(std::move(path));
      }
      if (listing.files.size() + listing.directories.size() > max_listing_entries) return changed();
      return {};
    });
    if (!listed) return std::unexpected(listed.error());
    for (const auto& name : inner) {
      auto below = managed_path::open_folder_at(dir, name, false);
      if (!below) return std::unexpected(below.error());
      stack.push_back({std::move(*below), level.relative.empty() ? name : level.relative + "/" + name});
    }
  }
  return listing;
}

struct Layout {
  managed_path::OpenFile content;
  FileSizes sizes;  // quick mode only
};

// Everything but the files' contents and sizes.
Result<Layout> verify_layout(const LibraryStore& store, const managed_path::OpenFile& folder, const Receipt& receipt,
                             bool quick) {
  const Installation& installation = receipt.installation;
  const auto manifest = manifest_for(store, receipt);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->game_id != installation.game_id || manifest->revision != installation.revision) return changed();
  if (!entrypoint_extension_allowed(*manifest)) return changed();
  if (installation.relative_path != detail::installation_folder(manifest->game_id, receipt.job_id)) return changed();
  if (installation.files.empty() || installation.files.size() > max_installed_files) return changed();

  auto content = managed_path::open_folder_at(folder.fd(), "content", false);
  if (!content)
    return content.error().code == codes::UNSAFE_MANAGED_PATH ? changed() : std::unexpected(content.error());
  Layout layout{std::move(*content), {}};
  const auto listing = walk_content(layout.content, quick ? &layout.sizes : nullptr);
  if (!listing) return std::unexpected(listing.error());
  std::unordered_set<std::string_view> paths;
  for (const auto& file : installation.files) {
    if (!paths.insert(file.path).second || !listing->files.contains(file.path)) return changed();
  }
  if (paths.size() != listing->files.size() || !paths.contains(manifest->entrypoint)) return changed();
  if (listing->directories != receipt.directories) return changed();

  std::set<std::string> names;
  auto listed = for_each_entry(listing_of(folder), [&names](std::string_view name) -> Result<void> {
    names.emplace(name);
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  if (names != std::set<std::string>{"content", "receipt.json"}) return changed();
  return layout;
}

// The position of the first file whose size brings the running total past the installation's budget,
// or the number of files when none does.
std::size_t first_over_budget(const Receipt& receipt) {
  const auto& files = receipt.installation.files;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (__builtin_add_overflow(total, files[i].size_bytes, &total) ||
        total > receipt.installation.manifest.max_expanded_bytes) {
      return i;
    }
  }
  return files.size();
}

// Hashes the listed files on up to one thread per core (at most `max_hash_workers`), largest first so
// that no large file starts last, and reports what the walk in receipt order would: the first file
// that fails decides the outcome. Files after a known failure are not hashed, as they could not change it.
class ContentCheck {
 public:
  static constexpr unsigned max_hash_workers = 8;

  ContentCheck(const managed_path::OpenFile& content, const Receipt& receipt, const download::JobControl& control)
      : content_(content),
        files_(receipt.installation.files),
        control_(control),
        over_budget_(first_over_budget(receipt)),
        bound_(std::min(over_budget_ + 1, files_.size())),
        outcomes_(files_.size()) {
    for (std::size_t i = 0; i < bound_; ++i) order_.push_back(i);
    std::ranges::stable_sort(order_, std::greater{}, [this](std::size_t i) { return files_[i].size_bytes; });
  }

  Result<void> run() {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    const std::size_t workers = std::min<std::size_t>({cores, max_hash_workers, order_.size()});
    std::vector<runtime::JoinedThread> helpers;
    // Fewer threads than asked for when one cannot start: the ones running, and this one, share the files.
    while (helpers.size() + 1 < workers) {
      auto helper = runtime::start_joined([this] { work(); });
      if (!helper) break;
      helpers.push_back(std::move(*helper));
    }
    work();
    helpers.clear();  // joins
    return outcome();
  }

 private:
  struct Outcome {
    std::optional<LauncherError> failure;
    std::exception_ptr thrown;  // rethrown on the caller's thread, as the walk would have thrown it
  };

  void work() {
    for (std::size_t next = next_++; next < order_.size(); next = next_++) {
      const std::size_t index = order_[next];
      if (index >= bound_.load()) continue;
      auto& outcome = outcomes_[index];
      try {
        if (auto checked = check(files_[index]); !checked) outcome.failure = std::move(checked.error());
      } catch (...) {
        outcome.thrown = std::current_exception();
      }
      if (outcome.failure || outcome.thrown) lower_bound_to(index);
    }
  }

  Result<void> check(const InstalledFile& file) const {
    if (auto valid = validate_relative_path(file.path); !valid) return valid;
    const auto opened = managed_path::open_regular_file_at(content_.fd(), file.path, false);
    if (!opened) return std::unexpected(opened.error());
    const auto digest = hash_file(*opened, file.size_bytes, control_);
    if (!digest) return std::unexpected(digest.error());
    if (digest->size != file.size_bytes || digest->sha256 != file.sha256) return changed();
    return {};
  }

  void lower_bound_to(std::size_t index) {
    std::size_t bound = bound_.load();
    while (index < bound && !bound_.compare_exchange_weak(bound, index)) {
    }
  }

  // Every file before a failure was hashed and passed, so the first failure in receipt order decides.
  Result<void> outcome() const {
    for (std::size_t i = 0; i < outcomes_.size(); ++i) {
      if (outcomes_[i].thrown) std::rethrow_exception(outcomes_[i].thrown);
      if (outcomes_[i].failure) return std::unexpected(*outcomes_[i].failure);
      if (i == over_budget_) return changed();
    }
    return {};
  }

  const managed_path::OpenFile& content_;
  const std::vector<InstalledFile>& files_;
  const download::JobControl& control_;
  const std::size_t over_budget_;
  std::atomic<std::size_t> bound_;  // files from this position on cannot change the outcome
  std::vector<std::size_t> order_;  // positions to hash, largest file first
  std::atomic<std::size_t> next_{0};
  std::vector<Outcome> outcomes_;  // each written by the one thread that checked its file
};

}  // namespace

Result<void> verify_installed_files(const LibraryStore& store, const managed_path::OpenFile& folder,
                                    const Receipt& receipt, const download::JobControl& control, bool quick) {
  const auto layout = verify_layout(store, folder, receipt, quick);
  if (!layout) return std::unexpected(layout.error());
  INSTALL_CRASH_POINT("verify-listed");
  if (!quick) return ContentCheck(layout->content, receipt, control).run();
  const auto over_budget = first_over_budget(receipt);
  for (std::size_t i = 0; i < receipt.installation.files.size(); ++i) {
    const auto& file = receipt.installation.files[i];
    if (auto valid = validate_relative_path(file.path); !valid) return valid;
    // The listing held exactly these paths.
    if (layout->sizes.at(file.path) != file.size_bytes || i == over_budget) return changed();
  }
  return {};
}

Result<Listing> list_content_files(const managed_path::OpenFile& content) { return walk_content(content, nullptr); }

Result<FileDigest> hash_file(const managed_path::OpenFile& file, std::uint64_t expected_size,
                             const download::JobControl& control) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return io_failure();
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != expected_size) return changed();
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) return io_failure();
  return sha256_file(
      file.fd(), [&control] { return control.ensure_running(); },
      [expected_size](std::span<const std::uint8_t> block, std::uint64_t offset) -> Result<void> {
        if (offset + block.size() > expected_size) return changed();
        return {};
      });
}

bool entrypoint_extension_allowed(const InstallManifest& manifest) {
  const auto profile = emulator::find_profile(manifest.console_slug);
  if (!profile) return false;
  return std::ranges::find(profile->extensions, file_extension(manifest.entrypoint)) != profile->extensions.end();
}

Result<void> delete_verified_installation_dir(const LibraryStore& store, const fs::path& data_root,
                                              std::string_view relative_path,
                                              const std::optional<Installation>& expected) {
  const auto place = managed_path::locate(data_root, relative_path, false);
  if (!place) return std::unexpected(place.error());
  const auto folder = managed_path::open_folder_at(*place, false);
  if (!folder) return std::unexpected(folder.error());
  const auto receipt = read_receipt(*folder);
  if (!receipt) return std::unexpected(receipt.error());
  if (expected && !(receipt->installation == *expected)) return changed();
  const auto verified = verify_installed_files(store, *folder, *receipt, download::JobControl::unstoppable(), false);
  if (!verified) return verified;
  // Deleted from a scratch place: a deletion cut short leaves remains under "staging", which the next
  // start clears, and never a half-deleted folder that no verification would pass again.
  const auto scratch = detail::new_staging_folder(data_root, receipt->job_id);
  if (!scratch) return std::unexpected(scratch.error());
  if (auto moved = move_folder(*place, *scratch); !moved) return moved;
  INSTALL_CRASH_POINT("moved-to-scratch");
  if (auto removed = remove_tree(*scratch); !removed) return removed;
  detail::remove_staging_parent(data_root, receipt->job_id);
  return {};
}

}  // namespace launcher::install
