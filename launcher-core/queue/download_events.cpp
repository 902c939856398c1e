/*
 * Finds and clears the folder that holds a job's partial files, and broadcasts the job's state,
 * progress and restarts. Removal takes the file names from the job's stored manifest, so it has to
 * run while the store still holds that manifest. The two publishers load the job afresh for each
 * event, whereas a restart notice is built from its arguments alone. Nothing is kept between
 * calls: the store, data directory and sender all come from the caller.
 */
#include "queue/download_events.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/uuid.hpp"
#include "os/managed_path.hpp"
#include "queue/download_retry.hpp"
#include "queue/download_store.hpp"

namespace launcher::download {
namespace {

std::unexpected<LauncherError> filesystem_failure() { return std::unexpected(LauncherError::from_io_error()); }

// Opening refuses a link, a folder, a special file or a second hard link before anything is deleted.
Result<void> remove_part_file(const std::filesystem::path& data_dir, const std::filesystem::path& folder,
                              const std::string& relative, const std::string& name) {
  // The same file as `relative` below `data_dir`: this form serves the plain system calls, the
  // other the checked open.
  const std::filesystem::path path = folder / name;
  struct stat probe {};
  // lstat looks at the entry itself, so a dangling link counts as present and goes on to the check
  // instead of passing for a missing file.
  if (::lstat(path.c_str(), &probe) != 0) {
    if (errno == ENOENT) return {};
    return filesystem_failure();
  }
  if (auto checked = managed_path::open_regular_file(data_dir, relative, false); !checked) {
    return std::unexpected(checked.error());
  }
  if (::unlink(path.c_str()) != 0) return filesystem_failure();
  return {};
}

Result<void> remove_folder_if_empty(const std::filesystem::path& folder) {
  std::error_code error;
  const bool empty = std::filesystem::is_empty(folder, error);
  if (error) return filesystem_failure();
  // A folder that still holds something, such as a file no artifact names, stays in place, and
  // that is no failure.
  if (empty && ::rmdir(folder.c_str()) != 0) return filesystem_failure();
  return {};
}

}  // namespace

EventSender open_event_channel() { return runtime::Broadcast<DownloadManagerEvent>::open(event_capacity); }

Result<std::filesystem::path> job_download_dir(const std::filesystem::path& data_dir, std::string_view job_id) {
  const auto uuid = os::Uuid::parse(job_id);
  // The text goes into a path as given, so it must equal the parsed UUID's own text, which leaves
  // no room for a slash or "..".
  if (!uuid || uuid->to_string() != job_id) return std::unexpected(download_http::invalid_response_error());
  return managed_path::create_dir_all(data_dir, "downloads/" + std::string(job_id));
}

Result<void> remove_partial_files(const LibraryStore& store, const std::filesystem::path& data_dir,
                                  std::string_view job_id) {
  // This creates a missing folder, so a job that never downloaded anything gets one here and loses
  // it again in the last step.
  const auto folder = job_download_dir(data_dir, job_id);
  if (!folder) return std::unexpected(folder.error());
  const auto manifest = download_store::load_job_manifest(store, job_id);
  if (!manifest) return std::unexpected(manifest.error());
  for (const auto& artifact : manifest->artifacts) {
    const std::string name = artifact.id + ".part";
    const std::string relative = "downloads/" + std::string(job_id) + "/" + name;
    // The first failure ends the removal: files already deleted stay deleted, and the remaining
    // ones and the folder are kept.
    if (auto removed = remove_part_file(data_dir, *folder, relative, name); !removed) return removed;
  }
  return remove_folder_if_empty(*folder);
}

Result<void> publish_job_state(const LibraryStore& store, std::string_view job_id, const EventSender& events) {
  auto job = download_store::load_job(store, job_id);
  if (!job) return std::unexpected(job.error());
  events.send(DownloadStateChanged{std::move(*job)});
  return {};
}

Result<void> publish_job_progress(const LibraryStore& store, std::string_view job_id, const EventSender& events,
                                  std::uint64_t bytes_per_second) {
  auto job = download_store::load_job(store, job_id);
  if (!job) return std::unexpected(job.error());
  // The rate is set on the loaded copy only; the store is not written.
  job->bytes_per_second = bytes_per_second;
  events.send(DownloadProgress{std::move(*job)});
  return {};
}

void report_restart(const EventSender& events, std::string_view job_id, std::string_view artifact_id,
                    std::string_view reason) {
  events.send(DownloadRestarted{std::string(job_id), std::string(artifact_id), std::string(reason)});
}

}  // namespace launcher::download
