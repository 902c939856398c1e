#pragma once
// What the parts of the install module share: folder names, staging folders, and the points where the
// crash-safety program ends the process.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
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
