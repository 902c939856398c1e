/*
 * Runs the page's download requests against the shared download manager and builds the queue
 * listing. The changing commands go through gated, which holds an operation guard while the
 * manager works and returns the gate's error without calling it when no guard is given. Enqueue
 * and refresh also load the saved credential first, inside that guard. The listing takes another
 * path: read_queue joins jobs, games and times on the blocking pool, and the running sessions are
 * added afterwards.
 */
#include "commands/download_commands.hpp"

#include "catalog/access.hpp"
#include "catalog/store.hpp"
#include "commands/local_task.hpp"
#include "queue/download_http.hpp"
#include "queue/download_store.hpp"

namespace launcher::commands {
namespace {

using desktop::AppState;
using download::DownloadManager;

// The body behind the gate; the guard is released before the answer leaves.
template <class F>
auto gated(AppState& state, F body) -> decltype(body()) {
  // Held in a local until body has produced its result, so in download_enqueue the manifest fetch
  // counts as part of the operation too.
  const auto guard = state.begin_operation();
  if (!guard) return std::unexpected(guard.error());
  return body();
}

// The time was written by the library itself, so text that does not parse is reported as a
// database error and not as bad input.
Result<os::Timestamp> stored_time(const std::string& text) {
  auto time = os::parse_rfc3339(text);
  if (!time) return std::unexpected(LauncherError::from_sqlite_error());
  return *time;
}

// Turns one stored job into a row of the listing. The game is looked up by stored.job.game_id, so
// that has to happen before the job is moved into the result. A game that cannot be read fails the
// row, and with it the whole list.
Result<DownloadListItem> list_item(const LibraryStore& store, download_store::JobWithTimes stored) {
  auto game = store::read_game_detail(store, stored.job.game_id);
  if (!game) return std::unexpected(game.error());
  auto added = stored_time(stored.created_at);
  if (!added) return std::unexpected(added.error());
  auto updated = stored_time(stored.updated_at);
  if (!updated) return std::unexpected(updated.error());
  return DownloadListItem{std::move(stored.job),
                          std::move(game->game.name),
                          std::move(game->game.console_slug),
                          std::move(game->game.cover_url),
                          *added,
                          *updated};
}

// Every job with its game and times, then the concurrency; the first failure ends the listing.
Result<DownloadList> read_queue(const LibraryStore& store) {
  auto jobs = download_store::list_jobs_with_times(store);
  if (!jobs) return std::unexpected(jobs.error());
  DownloadList list;
  list.jobs.reserve(jobs->size());
  // Rows keep the order in which the store returned the jobs, and each job costs one more game
  // read.
  for (auto& job : *jobs) {
    auto item = list_item(store, std::move(job));
    if (!item) return std::unexpected(item.error());
    list.jobs.push_back(*std::move(item));
  }
  auto concurrency = download_store::read_concurrency(store);
  if (!concurrency) return std::unexpected(concurrency.error());
  list.concurrency = *concurrency;
  return list;
}

}  // namespace

Result<void> download_pause(AppState& state, std::string id) {
  return gated(state, [&] { return state.downloads->pause(id); });
}

Result<void> download_resume(AppState& state, std::string id) {
  return gated(state, [&] { return state.downloads->resume(id); });
}

Result<void> download_cancel(AppState& state, std::string id) {
  return gated(state, [&] { return state.downloads->cancel(id); });
}

Result<std::uint64_t> download_remove(AppState& state, std::vector<std::string> ids) {
  return gated(state, [&] { return state.downloads->remove(std::move(ids)); });
}

Result<std::uint64_t> download_clear(AppState& state, std::vector<DownloadStatus> statuses) {
  return gated(state, [&] { return state.downloads->clear(std::move(statuses)); });
}

Result<void> download_move(AppState& state, std::string id, std::uint64_t index) {
  return gated(state, [&] { return state.downloads->move_job(id, index); });
}

Result<void> download_prioritize(AppState& state, std::string id) {
  return gated(state, [&] { return state.downloads->prioritize(id); });
}

Result<void> download_concurrency_set(AppState& state, std::uint8_t value) {
  return gated(state, [&] { return state.downloads->set_concurrency(value); });
}

Result<DownloadJob> download_enqueue(AppState& state, std::string game_id) {
  // The return type is spelled out because the branches return different types, an unexpected
  // error and a Result, from which none could be deduced.
  return gated(state, [&]() -> Result<DownloadJob> {
    // Called on the spot, so the client made from the credential is destroyed once the manifest is
    // fetched and does not live on through enqueue.
    auto manifest = [&]() -> Result<InstallManifest> {
      const auto client = access::load_access_credential(*state.catalog_access);
      if (!client) return std::unexpected(client.error());
      return download_http::fetch_install_manifest(*client, game_id);
    }();
    if (!manifest) return std::unexpected(manifest.error());
    return state.downloads->enqueue(*std::move(manifest));
  });
}

Result<DownloadJob> download_refresh(AppState& state, std::string id) {
  return gated(state, [&]() -> Result<DownloadJob> {
    const auto client = access::load_access_credential(*state.catalog_access);
    if (!client) return std::unexpected(client.error());
    // Here the manager gets the client itself, so it has to stay alive until refresh returns.
    return state.downloads->refresh(*client, id);
  });
}

Result<DownloadList> download_list(AppState& state, runtime::BlockingPool& pool) {
  // The task captures its own copy of the store and does not refer to the application state.
  auto list = run_local_task(pool, [store = state.store] { return read_queue(store); });
  if (!list) return list;
  // Read only after the queue has been listed, so a session that began in the meantime can already
  // appear here.
  list->sessions = session::running_sessions(*state.sessions);
  return list;
}

}  // namespace launcher::commands
