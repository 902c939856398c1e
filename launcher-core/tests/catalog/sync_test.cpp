/*
 * Drives catalog syncs against a test server and a temporary library, and checks what each answer
 * does to the returned result, the stored catalog and the requests sent. A test sets up a server
 * and its access, runs a sync through the fixture, then compares the result with the state read
 * back from the store and with the server's recorded requests. The access has to exist before a
 * sync runs, while the store carries over when the server is replaced. The last test pins error
 * codes and their messages, many of them reached without a server.
 */
#include "catalog/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "catalog/api_internal.hpp"
#include "catalog/store.hpp"
#include "catalog/sync_internal.hpp"
#include "os/credential_store.hpp"
#include "os/managed_path.hpp"
#include "support/catalog_server.hpp"
#include "support/store_fixture.hpp"
#include "support/thread_fail_shim.hpp"

namespace launcher::sync {
namespace {

using store_fixture::revision;
using test_server::Response;
using test_server::Server;

// The digit picks the revision, so two calls with different digits give catalogs that a sync tells
// apart. Serializing does not validate: 'B' gets through here too, and the refusal comes from the
// sync that reads it.
std::string snapshot_json(char revision_digit) {
  return json::write(store_fixture::snapshot({store_fixture::game(1, "Jogo Um"), store_fixture::game(2, "Jogo Dois")},
                                             revision_digit))
      .value();
}

// An unexpected success is recorded as a test failure and gives an empty error, since reading the
// error of a result that holds a value is undefined. The caller's comparison can then still run.
template <class T>
LauncherError error_of(const Result<T>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? LauncherError{} : result.error();
}

// The library must not have been opened before, so its folder is created here. The raised schema
// version alone makes the open fail, as the database holds nothing else.
LauncherError newer_library(const store_fixture::TempLibrary& library) {
  std::filesystem::create_directories(library.file().parent_path());
  store_fixture::sql(library.file(), "PRAGMA user_version=7");
  return error_of(store::open_library_store(library.file()));
}

// The link points at the library root itself, an existing directory, so the refusal is due to the
// link and not to a missing target.
LauncherError linked_folder(const store_fixture::TempLibrary& library) {
  std::filesystem::create_directory_symlink(library.root(), library.root() / "link");
  return error_of(managed_path::open_folder(library.root(), "link", false));
}

// The lambda needs its explicit return type because it has no return statement to deduce one from.
// The exception is expected back as an error in the result; if get() rethrew it, it would escape
// from here instead.
LauncherError thrown_task() {
  runtime::BlockingPool pool(1);
  return error_of(pool.spawn_blocking([]() -> Result<int> { throw std::runtime_error("lost"); }).get());
}

// A library, the catalog access of one test server, and the rest of what a sync takes.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = library_.opened(); }

  // Whatever the server answers, from its first request on.
  void serve(test_server::Handler handler, const api::ClientOptions& options = {}) {
    // Each call brings a fresh server, so requests().at(0) is the first request since that call.
    // Credentials, pool and store stay, which lets a loop of cases build on one stored catalog.
    server_ = std::make_unique<Server>(std::move(handler));
    access_ = access::CatalogAccess::create(server_->url(), credentials_, pool_, options).value();
  }
  // The answer is captured by copy because the handler outlives this call, and it is repeated for
  // each request.
  void serve(Response answer) {
    serve([answer](const test_server::Request&) { return answer; });
  }

  // Dereferences access_, which is null until serve() or the test itself has created one. The gate
  // and the lock are the fixture's own, so syncs started from two threads contend for the same
  // ones.
  Result<SyncResult> sync() { return sync_catalog({gate_, sync_lock_, *access_, store_, pool_}); }
  LauncherError answered(const Response& answer) {
    serve(answer);
    return error_of(sync());
  }
  // Reads the store itself, so a result that claims more or less than was saved shows up.
  CatalogState stored() { return store::load_catalog_state(store_).value(); }
  // The fixed time makes the stored state repeatable: storing the same digit again restores both
  // revision and sync time. A failed ASSERT leaves this helper but not the calling test.
  void store_revision(char digit) {
    ASSERT_TRUE(store::apply_catalog_snapshot(
        store_, store_fixture::snapshot({store_fixture::game(1, "Jogo Um")}, digit), "2026-01-01T00:00:00Z"));
  }

  store_fixture::TempLibrary library_;
  LibraryStore store_;
  runtime::FairRwLock operation_lock_;
  ShutdownState shutdown_state_{0};
  // Built from the two members above, so it has to be declared after them. It sees later changes
  // to the shutdown state, which the shutdown test relies on.
  OperationGate gate_{operation_lock_, shutdown_state_};
  std::mutex sync_lock_;
  runtime::BlockingPool pool_{4};
  std::shared_ptr<access::MemoryCredentialStore> credentials_ = std::make_shared<access::MemoryCredentialStore>();
  std::unique_ptr<Server> server_;
  std::unique_ptr<access::CatalogAccess> access_;
};

TEST_F(SyncTest, FirstSyncAppliesTheSnapshot) {
  serve(Response::json(snapshot_json('b')));
  const auto result = sync().value();
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(result.state.revision, revision('b'));
  EXPECT_EQ(result.state.total, 2u);
  EXPECT_TRUE(result.state.synced_at.has_value());
  EXPECT_EQ(stored().revision, revision('b'));
  const auto request = server_->requests().at(0);
  EXPECT_EQ(request.target, "/api/catalog?platform=windows-x86_64");
  EXPECT_EQ(request.header("accept"), "application/json");
  // Nothing is stored yet, so there is no revision to ask with, and no credential was saved. The
  // local server is still asked without one.
  EXPECT_EQ(request.header("if-none-match"), std::nullopt);
  EXPECT_EQ(request.header("authorization"), std::nullopt);
}

TEST_F(SyncTest, SendsTheSavedCredential) {
  serve(Response::json(snapshot_json('b')));
  // The credential is filed under the account of the current access, so serve() has to come first.
  ASSERT_TRUE(credentials_->set(access_->account(), testing::token));
  ASSERT_TRUE(sync());
  EXPECT_EQ(server_->requests().at(0).header("authorization"), "Bearer " + testing::token);
}

// A credential read whose thread cannot start is the worker failure it is, not a locked credential store.
TEST_F(SyncTest, ACredentialReadWhoseThreadCannotStartFailsAsALocalTask) {
  const auto arm = thread_fail_shim::arm_function();
  if (arm == nullptr) GTEST_SKIP() << "runs with tools/thread-fail-shim preloaded";
  serve(Response::json(snapshot_json('b')));
  arm(1);  // the blocking pool's first thread, for the credential read
  EXPECT_EQ(error_of(sync()), runtime::local_task_failed());
  // The failure comes before anything is sent. The sync after it also shows that the failed one
  // left no lock held.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(sync()) << "the next sync gets its thread";
}

// With a revision stored: what each answer does to the result and to the stored catalog.
TEST_F(SyncTest, AnswersWithAStoredRevision) {
  struct Case {
    const char* what;
    Response answer;
    std::string code;  // "changed", "unchanged" or the error
  };
  // Unchanged covers both a 304 and a full answer that repeats the stored revision. Any status
  // outside those with their own code is an HTTP error here, including 204, although it is a
  // success status, and 302, which is not followed.
  const Case cases[] = {
      {"304", Response::not_modified(""), "unchanged"},
      {"the stored revision again", Response::json(snapshot_json('a')), "unchanged"},
      {"a new revision", Response::json(snapshot_json('b')), "changed"},
      {"charset and upper case", Response::text(200, snapshot_json('b'), "Application/JSON; charset=utf-8"), "changed"},
      {"html", Response::text(200, snapshot_json('b'), "text/html"), codes::INVALID_CONTENT_TYPE},
      {"a longer media type", Response::text(200, snapshot_json('b'), "application/jsonl"),
       codes::INVALID_CONTENT_TYPE},
      {"no content type",
       [] {
         Response r;
         r.body = snapshot_json('b');
         return r;
       }(),
       codes::INVALID_CONTENT_TYPE},
      {"401", Response::text(401, ""), codes::ACCESS_REQUIRED},
      {"403", Response::text(403, ""), codes::ACCESS_DENIED},
      {"404", Response::text(404, ""), codes::SYNC_HTTP_ERROR},
      {"500", Response::json("{}", 500), codes::SYNC_HTTP_ERROR},
      {"204", Response::text(204, ""), codes::SYNC_HTTP_ERROR},
      {"302", Response::redirect(302, "/elsewhere"), codes::SYNC_HTTP_ERROR},
      {"JSON but no snapshot", Response::json(R"({"schemaVersion":1})"), codes::INVALID_DATA},
      {"an invalid snapshot", Response::json(snapshot_json('B')), codes::INVALID_SNAPSHOT},
      {"body cut short",
       [] {
         // The body ends after 100 bytes, before the snapshot is complete. That has to count as a
         // lost connection and not as invalid JSON.
         auto r = Response::json(snapshot_json('b'));
         r.cut_after = 100;
         return r;
       }(),
       codes::SYNC_CONNECTION},
  };
  store_revision('a');
  // Taken once before the loop; it holds for each case because changed cases put this state back.
  const auto before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.answer);
    const auto result = sync();
    const std::string outcome = !result ? result.error().code : result->changed ? "changed" : "unchanged";
    EXPECT_EQ(outcome, c.code);
    // The revision is sent as a quoted entity tag. Seeing 'a' in each case also proves that the
    // previous case left the expected state behind.
    EXPECT_EQ(server_->requests().at(0).header("if-none-match"), '"' + revision('a') + '"');
    if (c.code == codes::SYNC_HTTP_ERROR) {
      EXPECT_EQ(result.error().message, "O catálogo respondeu com HTTP " + std::to_string(c.answer.status) +
                                            ". A biblioteca local foi preservada.");
    }
    if (c.code == "changed") {
      store_revision('a');  // back to the state the next case expects
      continue;
    }
    // A failed sync has no state to compare, so for errors only the store is checked below. An
    // unchanged result keeps the old sync time as well.
    if (result) {
      EXPECT_EQ(result->state.revision, before.revision);
      EXPECT_EQ(result->state.synced_at, before.synced_at);
    }
    EXPECT_EQ(stored().revision, before.revision);
    EXPECT_EQ(stored().synced_at, before.synced_at);
  }
}

// A 304 makes sense only as the reply to a revision that was sent. With none stored there is no
// catalog to keep, so it is reported as an HTTP error.
TEST_F(SyncTest, NotModifiedWithoutAStoredRevision) {
  serve(Response::not_modified(""));
  const auto result = sync();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, codes::SYNC_HTTP_ERROR);
  EXPECT_NE(result.error().message.find("HTTP 304"), std::string::npos);
  EXPECT_EQ(server_->requests().at(0).header("if-none-match"), std::nullopt);
}

TEST_F(SyncTest, SizeLimit) {
  const auto padded = [&](std::size_t size) {
    const auto path = library_.root() / ("catalog-" + std::to_string(size) + ".json");
    auto body = snapshot_json('b');
    // Trailing spaces are valid after a JSON document, so only the size varies. The size must be
    // at least that of the body, or the unsigned subtraction wraps. The temporary stream closes at
    // the end of the statement, so the file is complete before its path is used.
    std::ofstream(path, std::ios::binary) << body << std::string(size - body.size(), ' ');
    return path;
  };
  const auto exact = padded(catalog_limit);
  const auto above = padded(catalog_limit + 1);
  auto from = [](const std::filesystem::path& file, bool announce) {
    Response r = Response::json("");
    r.body_file = file;
    // A chunked answer carries no length up front, so the limit has to be enforced while the body
    // is being read.
    r.chunked = !announce;
    return r;
  };
  struct Case {
    const char* what;
    Response answer;
    std::string code;
  };
  const Case cases[] = {
      {"32 MiB announced", from(exact, true), "ok"},
      {"32 MiB streamed", from(exact, false), "ok"},
      {"one byte more announced", from(above, true), codes::CATALOG_TOO_LARGE},
      {"one byte more streamed", from(above, false), codes::CATALOG_TOO_LARGE},
      {"a larger length announced",
       [] {
         auto r = Response::json(snapshot_json('b'));
         // The header claims one byte over the limit but the body stops after 10. Getting the size
         // error and not a connection error shows that the announced length is enough to refuse.
         r.content_length = catalog_limit + 1;
         r.cut_after = 10;
         return r;
       }(),
       codes::CATALOG_TOO_LARGE},
  };
  // The store is not reset between cases, so the second accepted answer repeats a stored revision;
  // "ok" therefore stands for any success, changed or not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.answer);
    const auto result = sync();
    EXPECT_EQ(result ? "ok" : result.error().code, c.code);
    if (result) {
      EXPECT_EQ(stored().revision, revision('b'));
    }
  }
}

TEST_F(SyncTest, TransportFailures) {
  serve(
      [](const test_server::Request&) {
        auto r = Response::json(snapshot_json('b'));
        // Nothing releases this stall, so the client's own timeout has to end the sync.
        r.stall_before_head = true;
        return r;
      },
      testing::impatient);
  EXPECT_EQ(sync().error().code, codes::SYNC_TIMEOUT);

  // Only the access is replaced. The earlier server still exists but is no longer the one
  // addressed.
  access_ =
      access::CatalogAccess::create("http://127.0.0.1:" + std::to_string(testing::refused_port()), credentials_, pool_)
          .value();
  EXPECT_EQ(sync().error().code, codes::SYNC_CONNECTION);
  EXPECT_EQ(stored().revision, std::nullopt);
}

// No server is set up: the address is not local, so the missing credential alone ends the sync,
// whereas the local test server is used without one.
TEST_F(SyncTest, RemoteServerWithoutCredentialSendsNothing) {
  access_ = access::CatalogAccess::create("https://catalog.example.com", credentials_, pool_).value();
  EXPECT_EQ(sync().error().code, codes::ACCESS_REQUIRED);
}

TEST_F(SyncTest, RefusedDuringShutdown) {
  serve(Response::json(snapshot_json('b')));
  shutdown_state_ = 1;  // the shutdown's steps are done, its lock released
  EXPECT_EQ(sync().error().code, codes::APP_CLOSING);
  EXPECT_TRUE(server_->requests().empty());
}

// The second of two syncs started together asks with the revision the first one stored.
TEST_F(SyncTest, SyncsRunOneAfterTheOther) {
  // The first request is held and then gets 'b'. A later one gets a 304 only if it asks with 'b',
  // and otherwise the new revision 'c'. A second sync that overtook the first would send no
  // revision, receive 'c' and report a change.
  std::atomic<int> answered = 0;
  serve([&](const test_server::Request& request) {
    if (answered++ == 0) {
      auto r = Response::json(snapshot_json('b'));
      r.stall_before_head = true;
      return r;
    }
    return request.header("if-none-match") == '"' + revision('b') + '"' ? Response::not_modified("")
                                                                        : Response::json(snapshot_json('c'));
  });
  // Both start as errors, so a sync that never delivered its result fails the assertion below.
  Result<SyncResult> first = std::unexpected(LauncherError{}), second = first;
  std::jthread first_sync([&] { first = sync(); });
  // Once its request has arrived, the first sync is under way, so the second cannot get ahead of
  // it.
  ASSERT_TRUE(server_->wait_for_stalled(1));
  std::jthread second_sync([&] { second = sync(); });
  // The second thread may not have reached the lock yet. The expected outcome is the same either
  // way, since the first sync stores 'b' before the second may ask.
  server_->release_stalls();
  // Both threads write to the locals read below, so they must have ended first.
  first_sync.join();
  second_sync.join();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->changed);
  EXPECT_FALSE(second->changed) << "the second sync did not wait for the first";
  EXPECT_EQ(second->state.revision, revision('b'));
}

// The fixed texts of the catalog, its access and the layers below it, each pinned once with its code and
// reached through the call that reports it.
TEST_F(SyncTest, EachFixedTextWithItsCode) {
  const store_fixture::TempLibrary library;  // a second one, made newer and linked
  // Made by hand, so the texts for timeouts and refused connections can be checked without waiting
  // for either.
  const http::Failure timeout{http::FailureKind::timeout, ""};
  const http::Failure refused{http::FailureKind::connect, ""};
  // Shared by the timeout and the connection case, which differ only in their code.
  const char* access_failed = "Não foi possível verificar o acesso ao catálogo. Verifique a conexão e tente novamente.";
  const char* access_required =
      "Conecte uma credencial válida para acessar o catálogo. Sua biblioteca local continua disponível.";
  const struct {
    const char* code;
    const char* message;
    // A function, so that each error is produced when the loop reaches its case and not while the
    // table is being built.
    std::function<LauncherError()> reported;
  } cases[] = {
      {codes::CATALOG_TOO_LARGE, "O catálogo ultrapassa o limite de 32 MiB. A biblioteca local foi preservada.",
       [&] {
         auto answer = Response::json(snapshot_json('b'));
         answer.content_length = catalog_limit + 1;
         answer.cut_after = 10;
         return answered(answer);
       }},
      {codes::INVALID_CONTENT_TYPE, "A resposta recebida não é um catálogo JSON.",
       [&] { return answered(Response::text(200, snapshot_json('b'), "text/html")); }},
      {codes::SYNC_TIMEOUT, "A sincronização demorou mais de 30 segundos. Sua biblioteca local foi preservada.",
       [&] { return sync::map_sync_error(timeout); }},
      {codes::SYNC_CONNECTION, "Não foi possível conectar ao catálogo. Sua biblioteca local continua disponível.",
       [&] { return sync::map_sync_error(refused); }},
      {codes::INVALID_API_URL,
       "O endereço do catálogo precisa usar HTTPS ou uma conexão local, sem credenciais, parâmetros ou fragmentos.",
       [] { return error_of(api::ApiClient::create("http://example.com", std::nullopt)); }},
      {codes::INVALID_ACCESS_TOKEN, "A credencial informada não possui um formato válido.",
       [] { return error_of(api::bearer_header("um token")); }},
      {codes::ACCESS_REQUIRED, access_required, [] { return *api::access_status_error(401); }},
      {codes::ACCESS_REQUIRED, access_required,
       [] {
         // Creating the client without a credential succeeds for a remote address; the error comes
         // from the request, with the same code and text as a 401.
         const auto client = api::ApiClient::create("https://example.com", std::nullopt);
         return error_of(client.value().get("/api/catalog"));
       }},
      {codes::ACCESS_DENIED, "O servidor recusou o acesso ao catálogo. Sua biblioteca local continua disponível.",
       [] { return *api::access_status_error(403); }},
      {codes::ACCESS_TIMEOUT, access_failed, [&] { return api::access_transport_error(timeout); }},
      {codes::ACCESS_CONNECTION, access_failed, [&] { return api::access_transport_error(refused); }},
      {codes::INVALID_ACCESS_RESPONSE, "O servidor não confirmou uma credencial privada válida.",
       [] { return api::invalid_access_response(); }},
      {codes::CREDENTIAL_STORE_UNAVAILABLE,
       "Não foi possível acessar o cofre de credenciais. Desbloqueie o cofre do sistema e tente novamente; se o "
       "erro persistir, reinicie o Launcher.",
       [] { return os::credential_store_unavailable(); }},
      {codes::DATABASE_VERSION, "Esta biblioteca foi criada por uma versão mais nova do aplicativo.",
       [&] { return newer_library(library); }},
      {codes::UNSAFE_MANAGED_PATH, "A pasta gerenciada contém um link ou um caminho incompatível.",
       [&] { return linked_folder(library); }},
      {codes::LOCAL_TASK_FAILED, "Não foi possível concluir a operação local.", [] { return thrown_task(); }},
  };
  for (const auto& c : cases) {
    // Compares code and message together; the code is printed because several cases share a text.
    EXPECT_EQ(c.reported(), (LauncherError{c.code, c.message})) << c.code;
  }
}

}  // namespace
}  // namespace launcher::sync
