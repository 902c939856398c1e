/*
 * Keeps the catalog token in a credential store and turns it into API clients on demand. The
 * account key is the hash of the normalised base address, worked out once when the access object
 * is made. The three commands first enter the operation gate, then take the object's mutex, then
 * run the store call on the blocking pool and wait for it; loading a client takes the mutex
 * without the gate. Connecting asks the server about the token before it writes anything.
 */
#include "catalog/access.hpp"

#include <cstdint>
#include <span>

#include "base/sha256.hpp"
#include "catalog/access_internal.hpp"
#include "catalog/api_internal.hpp"
#include "os/credential_store.hpp"

namespace launcher::access {
namespace {

std::string sha256_hex(std::string_view text) {
  Sha256 digest;
  digest.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return digest.hex_digest();
}

class SystemCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& account) override {
    return os::credential_get(credential_service, account);
  }
  Result<void> set(const std::string& account, const std::string& token) override {
    return os::credential_set(credential_service, account, token);
  }
  Result<void> remove(const std::string& account) override {
    return os::credential_delete(credential_service, account);
  }
};

// Runs one store call on the blocking pool. A call that throws is the store's failure, not the shell's
// generic one; a call that never ran (no thread could start for it) is the worker failure it is, and says
// nothing of the store.
template <class Call>
auto on_pool(runtime::BlockingPool& pool, Call call) {
  // get() blocks until the job has finished, so a caller that holds the access mutex keeps it for
  // the whole store call. Don't call this where blocking isn't acceptable.
  return pool.spawn_blocking(std::move(call), os::credential_store_unavailable(), runtime::local_task_failed()).get();
}

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<SystemCredentialStore>(); }

Result<std::optional<std::string>> MemoryCredentialStore::get(const std::string& account) {
  std::lock_guard lock(mutex_);
  const auto found = tokens_.find(account);
  // A missing account is a successful result holding no token, not an error.
  if (found == tokens_.end()) return std::nullopt;
  return found->second;
}

Result<void> MemoryCredentialStore::set(const std::string& account, const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert_or_assign(account, token);
  return {};
}

Result<void> MemoryCredentialStore::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  // Erasing an absent key does nothing, which gives the success the interface promises.
  tokens_.erase(account);
  return {};
}

// The hash reads the member `api_url_`, since the parameter has been moved from by then. This
// relies on `api_url_` being declared before `account_`; swapping the two declarations would hash
// a string not yet constructed.
CatalogAccess::CatalogAccess(std::string api_url, std::shared_ptr<CredentialStore> store, runtime::BlockingPool& pool,
                             api::ClientOptions options, bool requires_credential)
    : api_url_(std::move(api_url)),
      account_(sha256_hex(api_url_)),
      store_(std::move(store)),
      pool_(pool),
      options_(std::move(options)),
      requires_credential_(requires_credential) {}

Result<std::unique_ptr<CatalogAccess>> CatalogAccess::create(std::string_view base_address,
                                                             std::shared_ptr<CredentialStore> store,
                                                             runtime::BlockingPool& pool, api::ClientOptions options) {
  // This client is made without a token and dropped afterwards. It lets the client's own rules
  // judge the address, and supplies the parsed URL and whether the host is local. `options` is
  // still needed for the access object, so it is moved only later.
  const auto client = api::ApiClient::create(base_address, std::nullopt, options);
  if (!client) return std::unexpected(client.error());
  return std::unique_ptr<CatalogAccess>(new CatalogAccess(api::trim_base_url(client->base().href()), std::move(store),
                                                          pool, std::move(options), !client->local()));
}

// Takes no lock itself: callers hold `mutex_`. The job captures its own copies of the store
// pointer and the account rather than a reference to this object.
Result<std::optional<std::string>> CatalogAccess::saved_token() {
  return on_pool(pool_, [store = store_, account = account_] { return store->get(account); });
}

AccessState CatalogAccess::state(bool credential_saved) const {
  return {.api_url = api_url_, .credential_saved = credential_saved, .requires_credential = requires_credential_};
}

Result<api::ApiClient> load_access_credential(CatalogAccess& access) {
  std::lock_guard lock(access.mutex_);
  auto token = access.saved_token();
  if (!token) return std::unexpected(token.error());
  // With no saved token the empty optional passes through and the client is made without an
  // authorization header. A malformed saved token fails here, not at the store.
  return api::ApiClient::create(access.api_url_, std::move(*token), access.options_);
}

Result<AccessState> access_state(const OperationGate& gate, CatalogAccess& access) {
  // The gate's result stays in scope until the function returns, so the operation spans the store
  // call too.
  const auto operation = gate.begin_operation();
  if (!operation) return std::unexpected(operation.error());
  std::lock_guard lock(access.mutex_);
  const auto token = access.saved_token();
  if (!token) return std::unexpected(token.error());
  return access.state(token->has_value());
}

Result<AccessState> access_connect(const OperationGate& gate, CatalogAccess& access, std::string token,
                                   const runtime::StopSignal& stop) {
  const auto operation = gate.begin_operation();
  if (!operation) return std::unexpected(operation.error());
  // Held across the check and the write, so that whoever needs the credential next reads the new one.
  std::lock_guard lock(access.mutex_);
  // The token is copied here because the same text is moved into the store job below. A malformed
  // token is refused before any request is sent.
  const auto client = api::ApiClient::create(access.api_url_, token, access.options_);
  if (!client) return std::unexpected(client.error());
  // Returning here leaves a previously saved token in place, so a failed attempt to connect
  // doesn't lose a working credential.
  if (auto confirmed = client->verify_access(stop); !confirmed) return std::unexpected(confirmed.error());
  auto saved = on_pool(access.pool_, [store = access.store_, account = access.account_, token = std::move(token)] {
    return store->set(account, token);
  });
  if (!saved) return std::unexpected(saved.error());
  return access.state(true);
}

Result<AccessState> access_disconnect(const OperationGate& gate, CatalogAccess& access) {
  const auto operation = gate.begin_operation();
  if (!operation) return std::unexpected(operation.error());
  std::lock_guard lock(access.mutex_);
  // Removal succeeds when nothing was saved, so disconnecting twice gives the same state.
  auto removed =
      on_pool(access.pool_, [store = access.store_, account = access.account_] { return store->remove(account); });
  if (!removed) return std::unexpected(removed.error());
  return access.state(false);
}

}  // namespace launcher::access
