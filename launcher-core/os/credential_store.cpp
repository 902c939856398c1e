#include "os/credential_store.hpp"

#include <libsecret/secret.h>

namespace launcher::os {
namespace {

// One entry per (service, account), the same pair of attributes every platform's store is keyed by.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "br.com.korvane.launcher.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Connects to the Secret Service once per process. The connection is kept for the life of the
// process; a failure is kept too, so that the store stays unavailable rather than half-working.
bool store_installed() {
  static const bool installed = [] {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return service != nullptr;
  }();
  return installed;
}

// Takes the error of a call: true when there was one.
bool failed(GError* error) {
  if (error == nullptr) return false;
  g_error_free(error);
  return true;
}

}  // namespace

LauncherError credential_store_unavailable() {
  return {codes::CREDENTIAL_STORE_UNAVAILABLE,
          "Não foi possível acessar o cofre de credenciais. Desbloqueie o cofre do sistema e tente novamente; se o "
          "erro persistir, reinicie o Launcher."};
}

Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view account) {
  if (!store_installed()) return std::unexpected(credential_store_unavailable());
  const std::string service_text(service), account_text(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service", service_text.c_str(),
                                              "account", account_text.c_str(), nullptr);
  if (failed(error)) return std::unexpected(credential_store_unavailable());
  if (secret == nullptr) return std::nullopt;
  std::string text(secret);
  secret_password_free(secret);  // wipes the copy libsecret held
  return text;
}

Result<void> credential_set(std::string_view service, std::string_view account, std::string_view secret) {
  if (!store_installed()) return std::unexpected(credential_store_unavailable());
  const std::string service_text(service), account_text(account), secret_text(secret);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, service_text.c_str(), secret_text.c_str(), nullptr, &error,
      "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
  if (failed(error) || !stored) return std::unexpected(credential_store_unavailable());
  return {};
}

Result<void> credential_delete(std::string_view service, std::string_view account) {
  if (!store_installed()) return std::unexpected(credential_store_unavailable());
  const std::string service_text(service), account_text(account);
  GError* error = nullptr;
  // False without an error means there was nothing to remove, which counts as removed.
  secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service_text.c_str(), "account",
                             account_text.c_str(), nullptr);
  if (failed(error)) return std::unexpected(credential_store_unavailable());
  return {};
}

}  // namespace launcher::os
