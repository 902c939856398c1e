#pragma once
// The user's access credential for the catalog API: a token kept only in the credential store, handed
// to everybody who talks to the catalog API as a ready client, and the three access commands.
//
// The token is never written to the library, a file or a log, never kept between operations and never
// given back to the front end: the access state only says whether one is saved.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/records/access.hpp"
#include "catalog/api.hpp"
#include "catalog/operation_gate.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/stop_signal.hpp"

namespace launcher::access {

// One saved token per account. Calls block; they run on the blocking pool.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when no token is saved.
  virtual Result<std::optional<std::string>> get(const std::string& account) = 0;
  // Replaces any saved token.
  virtual Result<void> set(const std::string& account, const std::string& token) = 0;
  // Removing a token that is not there succeeds.
  virtual Result<void> remove(const std::string& account) = 0;
};

// The operating system's store (Secret Service), under `credential_service`.
std::shared_ptr<CredentialStore> system_credential_store();

// A store held in memory, for tests.
class MemoryCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& account) override;
  Result<void> set(const std::string& account, const std::string& token) override;
  Result<void> remove(const std::string& account) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
};

// The catalog access state, made once at start-up. Its fields never change; its lock serializes every
// use of the credential.
class CatalogAccess {
 public:
  // "INVALID_API_URL" for a base address the client refuses.
  static Result<std::unique_ptr<CatalogAccess>> create(std::string_view base_address,
                                                       std::shared_ptr<CredentialStore> store,
                                                       runtime::BlockingPool& pool, api::ClientOptions options = {});

  // The parsed base address without trailing "/": what the front end is shown and every client is for.
  const std::string& api_url() const { return api_url_; }
  // Lower-case hexadecimal SHA-256 of `api_url`: each base address has its own entry.
  const std::string& account() const { return account_; }
  bool requires_credential() const { return requires_credential_; }

 private:
  CatalogAccess(std::string api_url, std::shared_ptr<CredentialStore> store, runtime::BlockingPool& pool,
                api::ClientOptions options, bool requires_credential);

  friend Result<api::ApiClient> load_access_credential(CatalogAccess& access);
  friend Result<AccessState> access_state(const OperationGate& gate, CatalogAccess& access);
  friend Result<AccessState> access_connect(const OperationGate& gate, CatalogAccess& access, std::string token,
                                            const runtime::StopSignal& stop);
  friend Result<AccessState> access_disconnect(const OperationGate& gate, CatalogAccess& access);

  Result<std::optional<std::string>> saved_token();
  AccessState state(bool credential_saved) const;

  std::string api_url_;
  std::string account_;
  std::shared_ptr<CredentialStore> store_;
  runtime::BlockingPool& pool_;
  api::ClientOptions options_;
  bool requires_credential_;
  std::mutex mutex_;
};

// A client for `api_url` with the saved token, or without one when none is saved. A saved token of the
// wrong form gives "INVALID_ACCESS_TOKEN" until it is replaced or removed.
Result<api::ApiClient> load_access_credential(CatalogAccess& access);

// "access_state": whether a token is saved (its form is not judged here).
Result<AccessState> access_state(const OperationGate& gate, CatalogAccess& access);
// "access_connect": the token is saved only after the server has confirmed it as a private credential.
Result<AccessState> access_connect(const OperationGate& gate, CatalogAccess& access, std::string token,
                                   const runtime::StopSignal& stop = {});
// "access_disconnect": removes the saved token, if any.
Result<AccessState> access_disconnect(const OperationGate& gate, CatalogAccess& access);

}  // namespace launcher::access
