#pragma once
// What the parts of the install module share: folder names, staging folders, and the points where the
// crash-safety program ends the process.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "install/install.hpp"
#include "install/install_folders.hpp"
#include "os/managed_path.hpp"

namespace launcher::install::detail {

// Builds of the crash-safety program define LAUNCHER_CRASH_POINTS and a `crash_point` that kills the
// process at the point it was asked to. Everywhere else a point calls `step_hook` when one is set: tests
// change the disk there, between two steps of an operation; the launcher never sets it.
inline std::function<void(std::string_view point)> step_hook;
#ifdef LAUNCHER_CRASH_POINTS
void crash_point(std::string_view name);
#define INSTALL_CRASH_POINT(name) ::launcher::install::detail::crash_point(name)
#else
#define INSTALL_CRASH_POINT(name) \
  (::launcher::install::detail::step_hook ? ::launcher::install::detail::step_hook(name) : static_cast<void>(0))
#endif

inline std::string installation_folder(std::string_view game_id, std::string_view job_id) {
  return "installations/" + std::string(game_id) + "/" + std::string(job_id);
}
inline std::string trash_folder(std::string_view job_id) { return "trash/" + std::string(job_id); }
inline std::string download_folder(std::string_view job_id) { return "downloads/" + std::string(job_id); }

// A fresh "staging/<job>/<uuid>" place under the data root, with "staging/<job>" created and held open.
Result<managed_path::Place> new_staging_folder(const std::filesystem::path& data_root, std::string_view job_id);

// Removes "staging/<job>" when nothing is left in it; anything else is left for the next start.
void remove_staging_parent(const std::filesystem::path& data_root, std::string_view job_id);

}  // namespace launcher::install::detail

namespace launcher::install {

inline constexpr std::size_t max_listing_entries = 20000;
inline constexpr std::size_t max_installed_files = 15000;

LauncherError installation_changed();

// Deletes the game's row only while it names `relative_path`.
Result<void> delete_installation_row(const LibraryStore& store, std::string_view game_id,
                                     std::string_view relative_path);

// Whether anything stands at the path; a dangling link counts.
Result<bool> path_exists(const std::filesystem::path& path);

// Refuses a file whose size is not `expected_size`, or that grows past it while it is read.
Result<FileDigest> hash_file(const managed_path::OpenFile& file, std::uint64_t expected_size,
                             const download::JobControl& control);
bool entrypoint_extension_allowed(const InstallManifest& manifest);
// Verifies the folder in full against its receipt (and `expected`, when given), then deletes it.
Result<void> delete_verified_installation_dir(const LibraryStore& store, const std::filesystem::path& data_root,
                                              std::string_view relative_path,
                                              const std::optional<Installation>& expected);

// Commits a folder already in place, then removes the previous installation and the downloads.
Result<Installation> finish_install(const LibraryStore& store, const std::filesystem::path& data_root,
                                    const Receipt& receipt);
// Marks plaintext 3DS images as not encrypted; a changed file gets its new digest in `files`.
Result<void> mark_3ds_plaintext_files(const managed_path::OpenFile& content, std::vector<InstalledFile>& files,
                                      const download::JobControl& control);

// Deletes the folder and everything beneath it, links as links, without recursion.
Result<void> remove_tree(const managed_path::Place& folder);

// Deletes everything inside root/relative (a missing folder has nothing inside) and keeps the folder.
Result<void> clear_folder(const std::filesystem::path& root, std::string_view relative);

}  // namespace launcher::install
