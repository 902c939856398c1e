#pragma once
// What the download queue and the self-update report to the front end. Only `DownloadStatus` is also
// read: from the `status` column of `download_jobs` (json::read<DownloadStatus>) and as the argument
// "statuses" of "download_clear" (json::read<std::vector<DownloadStatus>>).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/records/fields.hpp"
#include "base/records/session.hpp"

namespace launcher {

enum class DownloadStatus : std::uint8_t { queued, downloading, paused, verifying, installing, ready, canceled, error };

struct DownloadJob {
  std::string id;
  std::string game_id;
  DownloadStatus status = DownloadStatus::queued;
  std::uint64_t downloaded_bytes = 0;        // summed over every artifact
  std::optional<std::uint64_t> total_bytes;  // none while an artifact has no size yet
  std::uint64_t bytes_per_second = 0;        // 0 in a job read from the store
  std::optional<LauncherError> error;
};

// The job's seven members, then the game's and the queue's.
struct DownloadListItem {
  DownloadJob job;
  std::string name;
  std::string console_slug;
  std::optional<std::string> cover_url;
  os::Timestamp added_at;
  os::Timestamp updated_at;
};

struct DownloadList {
  std::vector<DownloadListItem> jobs;  // queue order
  std::uint8_t concurrency = 1;
  std::vector<Session> sessions;  // the running play sessions
};

// Payload of "download-progress": {"type":"progress","job":{...}} and so on.
struct DownloadManagerError {
  LauncherError error;
};

struct DownloadProgress {
  DownloadJob job;
};

struct DownloadStateChanged {
  DownloadJob job;
};

// A transfer started over from its first byte; `reason` is the sentence shown to the user.
struct DownloadRestarted {
  std::string job_id;
  std::string artifact_id;
  std::string reason;
};

using DownloadManagerEvent =
    std::variant<DownloadManagerError, DownloadProgress, DownloadStateChanged, DownloadRestarted>;

enum class UpdatePhase : std::uint8_t {
  idle,
  checking,
  available,
  downloading,
  verifying,
  ready,
  installing,
  failed,
  restartRequired
};

struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
};

// Reply of "update_state", "update_check", "update_download" and "update_cancel".
struct UpdateState {
  std::string current_version;
  bool configured = false;
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<UpdateRelease> release;  // none when no release is offered
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;  // none while the server announced no size
  std::optional<LauncherError> error;
};

auto describe(json::Tag<DownloadStatus>) -> json::Enumeration<DownloadStatus, 8>;
auto describe(json::Tag<UpdatePhase>) -> json::Enumeration<UpdatePhase, 9>;

inline auto describe(json::Tag<DownloadJob>) {
  using J = DownloadJob;
  return json::record<J>(json::closed, json::field("id", &J::id), json::field("gameId", &J::game_id),
                         json::field("status", &J::status), json::field("downloadedBytes", &J::downloaded_bytes),
                         json::field("totalBytes", &J::total_bytes),
                         json::field("bytesPerSecond", &J::bytes_per_second), json::field("error", &J::error));
}

inline auto describe(json::Tag<DownloadListItem>) {
  using I = DownloadListItem;
  return json::flattened(&I::job, json::field("name", &I::name), json::field("consoleSlug", &I::console_slug),
                         json::field("coverUrl", &I::cover_url), json::field("addedAt", &I::added_at),
                         json::field("updatedAt", &I::updated_at));
}

inline auto describe(json::Tag<DownloadList>) {
  using L = DownloadList;
  return json::record<L>(json::closed, json::field("jobs", &L::jobs), json::field("concurrency", &L::concurrency),
                         json::field("sessions", &L::sessions));
}

inline auto describe(json::Tag<DownloadManagerError>) {
  return json::record<DownloadManagerError>(json::closed, json::field("error", &DownloadManagerError::error));
}

inline auto describe(json::Tag<DownloadProgress>) {
  return json::record<DownloadProgress>(json::closed, json::field("job", &DownloadProgress::job));
}

inline auto describe(json::Tag<DownloadStateChanged>) {
  return json::record<DownloadStateChanged>(json::closed, json::field("job", &DownloadStateChanged::job));
}

inline auto describe(json::Tag<DownloadRestarted>) {
  using R = DownloadRestarted;
  return json::record<R>(json::closed, json::field("jobId", &R::job_id), json::field("artifactId", &R::artifact_id),
                         json::field("reason", &R::reason));
}

inline auto describe(json::Tag<DownloadManagerEvent>) {
  return json::internally_tagged<DownloadManagerEvent>(
      "type", json::alternative<DownloadManagerError>("managerError"), json::alternative<DownloadProgress>("progress"),
      json::alternative<DownloadStateChanged>("stateChanged"), json::alternative<DownloadRestarted>("restarted"));
}

inline auto describe(json::Tag<UpdateRelease>) {
  return json::record<UpdateRelease>(json::closed, json::field("version", &UpdateRelease::version),
                                     json::field("notes", &UpdateRelease::notes));
}

inline auto describe(json::Tag<UpdateState>) {
  using S = UpdateState;
  return json::record<S>(json::closed, json::field("currentVersion", &S::current_version),
                         json::field("configured", &S::configured), json::field("phase", &S::phase),
                         json::field("release", &S::release), json::field("downloadedBytes", &S::downloaded_bytes),
                         json::field("totalBytes", &S::total_bytes), json::field("error", &S::error));
}

}  // namespace launcher
