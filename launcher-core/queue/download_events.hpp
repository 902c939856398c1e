#pragma once
// What the download subsystem shares around its jobs: the folder that holds a job's partial files, their
// removal, and the event channel on which job states, progress and restarts reach the front end.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/records/download.hpp"
#include "catalog/store.hpp"
#include "runtime/broadcast.hpp"

namespace launcher::download {

using EventSender = runtime::Broadcast<DownloadManagerEvent>::Sender;
using EventReceiver = runtime::Broadcast<DownloadManagerEvent>::Receiver;

// A receiver further behind than this loses the oldest events and is told how many.
inline constexpr std::size_t event_capacity = 512;

EventSender open_event_channel();

// data directory/"downloads"/job id, created with every missing folder and refusing links on the way.
// The id must be a UUID in its canonical lower-case hyphenated form, so it can only name one folder.
Result<std::filesystem::path> job_download_dir(const std::filesystem::path& data_dir, std::string_view job_id);

// Deletes the ".part" file of every artifact of the job's manifest, then the folder once it is empty.
// Missing files are skipped; a link or any other entry that is not a plain file stops the removal.
Result<void> remove_partial_files(const LibraryStore& store, const std::filesystem::path& data_dir,
                                  std::string_view job_id);

// Each publisher reads the job as stored now and broadcasts it; with no receiver the event is lost.
// Only the read can fail ("DOWNLOAD_NOT_FOUND", "DATABASE_ERROR"), and then nothing is sent.
Result<void> publish_job_state(const LibraryStore& store, std::string_view job_id, const EventSender& events);
Result<void> publish_job_progress(const LibraryStore& store, std::string_view job_id, const EventSender& events,
                                  std::uint64_t bytes_per_second);
void report_restart(const EventSender& events, std::string_view job_id, std::string_view artifact_id,
                    std::string_view reason);

}  // namespace launcher::download
