/*
 * Asks the catalog API for this platform's catalog and stores the answer when its revision differs
 * from the stored one. The request runs on the caller's thread, while reading and writing the
 * local store run on the blocking pool, and the caller waits for each task. The state read before
 * sending supplies the revision for the request, the result of a 304 and the comparison with a
 * received snapshot. Each failure returns early as an error, before the step that applies a
 * snapshot.
 */
#include "catalog/sync.hpp"

#include <chrono>
#include <string>

#include "base/json.hpp"
#include "base/time.hpp"
#include "catalog/store_internal.hpp"
#include "catalog/sync_internal.hpp"

namespace launcher::sync {
namespace {

LauncherError local_task_failed(const char* message) { return {codes::LOCAL_TASK_FAILED, message}; }

LauncherError catalog_too_large() {
  return {codes::CATALOG_TOO_LARGE, "O catálogo ultrapassa o limite de 32 MiB. A biblioteca local foi preservada."};
}

// Reads the answer of a sent catalog request; `stored` is the state read before sending.
Result<SyncResult> take_answer(const SyncContext& app, http::Response& response, const CatalogState& stored) {
  const int status = response.status();
  // Comes first so that a status the API layer treats as an access refusal keeps its own error
  // instead of becoming SYNC_HTTP_ERROR.
  if (auto refused = api::access_status_error(status)) return std::unexpected(std::move(*refused));
  // A 304 only makes sense if a revision was sent; without a stored one it falls through to
  // SYNC_HTTP_ERROR.
  if (status == 304 && stored.revision) return SyncResult{.changed = false, .state = stored};
  if (status != 200) {
    return fail(codes::SYNC_HTTP_ERROR,
                "O catálogo respondeu com HTTP " + std::to_string(status) + ". A biblioteca local foi preservada.");
  }
  if (!api::is_json_content_type(response.header("content-type"))) {
    return fail(codes::INVALID_CONTENT_TYPE, "A resposta recebida não é um catálogo JSON.");
  }
  auto body = api::read_body(response, catalog_limit);
  if (!body) {
    if (body.error().too_large) return std::unexpected(catalog_too_large());
    return std::unexpected(map_sync_error(body.error().failure));
  }
  // The task owns the body and its own copy of the stored state; `get` holds the caller, and so
  // the sync lock, until the store has been updated.
  return app.pool
      .spawn_blocking(
          [body = std::move(*body), store = app.store, stored] { return apply_snapshot_task(body, store, stored); },
          local_task_failed("Não foi possível atualizar a biblioteca local."))
      .get();
}

}  // namespace

Result<SyncResult> sync_catalog(const SyncContext& app, const runtime::StopSignal& stop) {
  const auto operation = app.gate.begin_operation();
  if (!operation) return std::unexpected(operation.error());
  // Taken before the state is read, so a sync that waited here sends the revision its predecessor
  // just stored.
  std::lock_guard one_sync_at_a_time(app.sync_lock);

  const auto client = access::load_access_credential(app.catalog_access);
  if (!client) return std::unexpected(client.error());
  const std::pair<std::string_view, std::string_view> query[] = {{"platform", platform}};
  auto request = client->get_with_query("/api/catalog", query);
  if (!request) return std::unexpected(request.error());

  const auto stored = app.pool
                          .spawn_blocking([store = app.store] { return store::load_catalog_state(store); },
                                          local_task_failed("Não foi possível ler a biblioteca local."))
                          .get();
  if (!stored) return std::unexpected(stored.error());
  // HTTP entity tags are quoted: revision abc goes out as "abc". With no stored revision the
  // request is unconditional.
  if (stored->revision) request->headers.emplace_back("if-none-match", '"' + *stored->revision + '"');

  auto response = client->send(*request, stop);
  if (!response) return std::unexpected(map_sync_error(response.error()));
  return take_answer(app, *response, *stored);
}

Result<SyncResult> apply_snapshot_task(std::string_view body, const LibraryStore& store, const CatalogState& stored) {
  const auto snapshot = json::read<CatalogSnapshot>(body);
  if (!snapshot) return std::unexpected(LauncherError::from_json_error(snapshot.error()));
  if (auto valid = store::validate_catalog_snapshot(*snapshot); !valid) return std::unexpected(valid.error());
  // Covers a 200 answer that repeats the stored revision; nothing is written, but the snapshot has
  // already had to pass validation.
  if (stored.revision == snapshot->revision) return SyncResult{.changed = false, .state = stored};
  const auto synced_at =
      os::format_rfc3339_seconds_z(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  auto state = store::apply_catalog_snapshot(store, *snapshot, synced_at);
  if (!state) return std::unexpected(state.error());
  return SyncResult{.changed = true, .state = std::move(*state)};
}

LauncherError map_sync_error(const http::Failure& failure) {
  // Failures while sending and while reading the body both arrive here; every kind except a
  // timeout counts as a connection error.
  if (failure.kind == http::FailureKind::timeout) {
    return {codes::SYNC_TIMEOUT, "A sincronização demorou mais de 30 segundos. Sua biblioteca local foi preservada."};
  }
  return {codes::SYNC_CONNECTION, "Não foi possível conectar ao catálogo. Sua biblioteca local continua disponível."};
}

}  // namespace launcher::sync
