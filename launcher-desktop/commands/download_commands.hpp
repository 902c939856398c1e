#pragma once
// The download commands. All but "download_list" pass the gate and send one request to the download
// manager; "download_list" reads the queue from the library and the running sessions.
#include <cstdint>
#include <string>
#include <vector>

#include "base/records/download.hpp"
#include "state/app_state.hpp"

namespace launcher::commands {

Result<void> download_pause(desktop::AppState& state, std::string id);
Result<void> download_resume(desktop::AppState& state, std::string id);
Result<void> download_cancel(desktop::AppState& state, std::string id);
Result<std::uint64_t> download_remove(desktop::AppState& state, std::vector<std::string> ids);
Result<std::uint64_t> download_clear(desktop::AppState& state, std::vector<DownloadStatus> statuses);
Result<void> download_move(desktop::AppState& state, std::string id, std::uint64_t index);
Result<void> download_prioritize(desktop::AppState& state, std::string id);
// The range 1 to 5 is the manager's rule: 0 and 6 to 255 reach it and are refused there.
Result<void> download_concurrency_set(desktop::AppState& state, std::uint8_t value);

// Fetches the game's install manifest with the saved credential and queues it.
Result<DownloadJob> download_enqueue(desktop::AppState& state, std::string game_id);
// Gives a paused or failed job the game's current manifest: the same job queued again, or a new one.
Result<DownloadJob> download_refresh(desktop::AppState& state, std::string id);
// Not gated: answers also during the shutdown and after the manager has stopped.
Result<DownloadList> download_list(desktop::AppState& state, runtime::BlockingPool& pool);

}  // namespace launcher::commands
