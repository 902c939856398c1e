/*
 * Checks how the catalog's access token is saved, reported, removed and put on requests. A
 * CatalogAccess ties one normalized base address to a credential store, and the account name
 * derived from that address is the key in the store. Commands pass through a gate that refuses
 * them once shutdown has begun; connecting also asks a test server to confirm the token before it
 * is saved. The tests look into the store directly, so they see what was really kept and not just
 * what a command reported.
 */
#include "catalog/access.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/catalog_server.hpp"

namespace launcher::access {
namespace {

using launcher::testing::other_token;
using launcher::testing::token;
using test_server::Response;
using test_server::Server;

// A store whose calls fail, or throw as a broken store call would.
class BrokenStore : public MemoryCredentialStore {
 public:
  enum class Mode { fails, throws };
  explicit BrokenStore(Mode mode) : mode_(mode) {}
  // All three calls go through broken(), so a command fails at whichever store call it makes
  // first.
  Result<std::optional<std::string>> get(const std::string&) override { return broken(); }
  Result<void> set(const std::string&, const std::string&) override { return broken(); }
  Result<void> remove(const std::string&) override { return broken(); }

 private:
  // Returns the bare error and not a Result, because one error value converts to the different
  // result types of get, set and remove.
  std::unexpected<LauncherError> broken() {
    if (mode_ == Mode::throws) throw std::runtime_error("store call failed");
    return fail(codes::CREDENTIAL_STORE_UNAVAILABLE, "cofre indisponível");
  }
  Mode mode_;
};

class AccessTest : public ::testing::Test {
 protected:
  // Without a store argument the fixture's own store is used, so several access objects in one
  // test share saved tokens, and saved() can see them.
  std::unique_ptr<CatalogAccess> access_for(const std::string& address,
                                            std::shared_ptr<CredentialStore> store = nullptr) {
    return CatalogAccess::create(address, store ? store : credentials_, pool_).value();
  }
  // Reads the store itself, past the gate, so it still works after shutdown has begun.
  std::optional<std::string> saved(const CatalogAccess& access) { return credentials_->get(access.account()).value(); }

  // The lock and the state must be declared before the gate, which is built from them. The gate
  // follows later changes to the state, which is how a test can begin a shutdown by assigning to
  // it.
  runtime::FairRwLock operation_lock_;
  ShutdownState shutdown_state_{0};
  OperationGate gate_{operation_lock_, shutdown_state_};
  runtime::BlockingPool pool_{4};
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
};

TEST_F(AccessTest, StateOfTheBaseAddress) {
  // Upper case and trailing slashes disappear in the normalized address. As the account is a
  // digest of that text, both spellings lead to the same account and so to the same saved token.
  const auto remote = access_for("HTTPS://Catalog.Example.com/v1//");
  EXPECT_EQ(remote->api_url(), "https://catalog.example.com/v1");
  // SHA-256 of the text "https://catalog.example.com/v1", as `sha256sum` writes it.
  EXPECT_EQ(remote->account(), "a93029ea1f348dd8b95b70af2086bfabffa32f50e485bd5e78dc39548dff8bca");
  EXPECT_EQ(access_for("https://catalog.example.com/v1")->account(), remote->account());

  const auto state = access_state(gate_, *remote).value();
  EXPECT_EQ(state.api_url, "https://catalog.example.com/v1");
  EXPECT_FALSE(state.credential_saved);
  EXPECT_TRUE(state.requires_credential);
  // Plain http is accepted for localhost, which needs no credential; for a remote host, creation
  // itself fails.
  EXPECT_FALSE(access_state(gate_, *access_for("http://localhost:8080")).value().requires_credential);

  const auto refused = CatalogAccess::create("http://catalog.example.com", credentials_, pool_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, codes::INVALID_API_URL);
}

// The order under test is form check, request, then save. A badly formed token stops at the first
// step, so the server sees nothing; a refusal or an unexpected answer stops at the second. Only
// the confirmed case may replace what was saved.
TEST_F(AccessTest, ConnectSavesOnlyAConfirmedToken) {
  struct Case {
    const char* what;
    std::string typed;
    Response answer;
    std::string code;
    bool sent;
  };
  const Case cases[] = {
      {"confirmed", token, Response::json(testing::private_access_json()), "ok", true},
      {"wrong form", token + " ", Response::json(testing::private_access_json()), codes::INVALID_ACCESS_TOKEN, false},
      {"rejected", token, Response::text(401, ""), codes::ACCESS_REQUIRED, true},
      {"denied", token, Response::text(403, ""), codes::ACCESS_DENIED, true},
      {"local answer", token, Response::json(R"({"mode":"local"})"), codes::INVALID_ACCESS_RESPONSE, true},
      {"server error", token, Response::text(500, ""), codes::ACCESS_HTTP_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server server([&](const test_server::Request&) { return c.answer; });
    const auto access = access_for(server.url());
    // A different token is saved beforehand, so that a failed connect which cleared or overwrote
    // it would show up.
    ASSERT_TRUE(credentials_->set(access->account(), other_token));
    const auto result = access_connect(gate_, *access, c.typed);
    EXPECT_EQ(result ? "ok" : result.error().code, c.code);
    EXPECT_EQ(server.requests().size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer " + c.typed);
    }
    EXPECT_EQ(saved(*access), result ? token : other_token) << "a failed connect changed the saved token";
    if (result) {
      EXPECT_TRUE(result->credential_saved);
      EXPECT_FALSE(result->requires_credential);
      // The server's address ends in a slash, which the normalized address does not have, so the
      // last character is cut off before comparing.
      EXPECT_EQ(result->api_url, server.url().substr(0, server.url().size() - 1));
    }
  }
}

TEST_F(AccessTest, DisconnectRemovesTheToken) {
  const auto access = access_for("https://catalog.example.com");
  ASSERT_TRUE(credentials_->set(access->account(), token));
  EXPECT_TRUE(access_state(gate_, *access)->credential_saved);
  // The second pass has nothing left to remove and must still succeed with the same state.
  for (int i = 0; i < 2; ++i) {
    const auto state = access_disconnect(gate_, *access);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->credential_saved);
    EXPECT_EQ(saved(*access), std::nullopt);
  }
}

// The state reports only that something is saved, without judging its form; loading does judge it
// and fails. Disconnecting is the way out: it removes the bad value without having to load it,
// after which loading works again, with no token.
TEST_F(AccessTest, ATokenOfTheWrongFormInTheStore) {
  const auto access = access_for("https://catalog.example.com");
  ASSERT_TRUE(credentials_->set(access->account(), "segredo"));
  EXPECT_TRUE(access_state(gate_, *access)->credential_saved);
  EXPECT_EQ(load_access_credential(*access).error().code, codes::INVALID_ACCESS_TOKEN);
  ASSERT_TRUE(access_disconnect(gate_, *access));
  EXPECT_TRUE(load_access_credential(*access).has_value());
}

// The token is read from the store at the time of loading, so the second load sees what was saved
// in between. Without a token the request has a single header; with one, the authorization header
// comes last. Having no token is not an error.
TEST_F(AccessTest, LoadedClientCarriesTheSavedToken) {
  Server server([](const test_server::Request&) { return Response::json("{}"); });
  const auto access = access_for(server.url());
  const auto without = load_access_credential(*access)->get("/api/x").value();
  EXPECT_EQ(without.headers.size(), 1u);
  ASSERT_TRUE(credentials_->set(access->account(), token));
  const auto with = load_access_credential(*access)->get("/api/x").value();
  EXPECT_EQ(with.headers.back(), (std::pair<std::string, std::string>{"authorization", "Bearer " + token}));
}

// A returned error and a thrown exception must look the same to callers: the same code, and
// nothing thrown out of the command. The server would confirm the token, so a failing connect can
// be blamed only on the store.
TEST_F(AccessTest, StoreFailures) {
  Server server([](const test_server::Request&) { return Response::json(testing::private_access_json()); });
  for (const auto mode : {BrokenStore::Mode::fails, BrokenStore::Mode::throws}) {
    const auto access = access_for(server.url(), std::make_shared<BrokenStore>(mode));
    EXPECT_EQ(access_state(gate_, *access).error().code, codes::CREDENTIAL_STORE_UNAVAILABLE);
    EXPECT_EQ(access_connect(gate_, *access, token).error().code, codes::CREDENTIAL_STORE_UNAVAILABLE);
    EXPECT_EQ(access_disconnect(gate_, *access).error().code, codes::CREDENTIAL_STORE_UNAVAILABLE);
    EXPECT_EQ(load_access_credential(*access).error().code, codes::CREDENTIAL_STORE_UNAVAILABLE);
  }
}

TEST_F(AccessTest, CommandsRefusedDuringShutdown) {
  Server server([](const test_server::Request&) { return Response::json(testing::private_access_json()); });
  const auto access = access_for(server.url());
  ASSERT_TRUE(credentials_->set(access->account(), other_token));
  // From here on the gate refuses all three commands, before they touch the store or the server;
  // the checks at the end confirm that the old token stays and no request was sent.
  shutdown_state_ = 1;  // the shutdown's steps are done, its lock released
  EXPECT_EQ(access_state(gate_, *access).error().code, codes::APP_CLOSING);
  EXPECT_EQ(access_connect(gate_, *access, token).error().code, codes::APP_CLOSING);
  EXPECT_EQ(access_disconnect(gate_, *access).error().code, codes::APP_CLOSING);
  EXPECT_EQ(saved(*access), other_token);
  EXPECT_TRUE(server.requests().empty());
}

// A download command that needs the credential while a connect waits for the server gets the new token.
TEST_F(AccessTest, LoadWaitsForARunningConnect) {
  Server server([](const test_server::Request& request) {
    auto r = Response::json(testing::private_access_json());
    // Only the confirmation request is held back, which keeps the connect in the middle of its
    // work, with the token not yet saved.
    r.stall_before_head = request.target == "/api/access";
    return r;
  });
  const auto access = access_for(server.url());
  std::jthread connect([&] { EXPECT_TRUE(access_connect(gate_, *access, token)); });
  // Makes sure the connect is already under way before the load starts; otherwise the load could
  // run first and rightly find no token.
  ASSERT_TRUE(server.wait_for_stalled(1));
  std::optional<http::Request> loaded;
  std::jthread load([&] { loaded = load_access_credential(*access)->get("/api/games/x/manifest").value(); });
  // The load may begin before or after this release. In either case it must wait for the connect
  // to finish, so the result does not depend on timing.
  server.release_stalls();
  connect.join();
  // Both threads must have ended before the loaded request is read here, since the second one
  // writes it.
  load.join();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->headers.back().second, "Bearer " + token);
}

}  // namespace
}  // namespace launcher::access
