/*
 * Keeps each profile's emulator registration as one JSON text in the launcher's database, keyed by
 * the profile id. Both directions open a connection of their own for the call and share no state,
 * and a failure at any step is returned as it came.
 */
#include "emulators/registration/emulator_registration.hpp"

#include "base/json.hpp"
#include "catalog/store.hpp"

namespace launcher::emulator {

Result<std::optional<EmulatorRegistration>> load_registration(const EmulatorStorage& storage,
                                                              std::string_view profile_id) {
  if (auto profile = find_profile(profile_id); !profile) return std::unexpected(profile.error());
  auto connection = store::open_store_connection(storage.store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare("SELECT registration_json FROM emulator_registrations WHERE profile_id=?1");
  if (!statement) return std::unexpected(statement.error());
  const auto found = statement->bind(1, profile_id).step();
  if (!found) return std::unexpected(found.error());
  // Having no row is a normal answer, kept apart from errors: the result then holds an empty
  // optional, and callers must test both layers before using the registration.
  if (!*found) return std::nullopt;
  const auto text = statement->text(0);
  if (!text) return std::unexpected(text.error());
  auto registration = json::read<EmulatorRegistration>(*text);
  if (!registration) return std::unexpected(registration.error());
  return std::move(*registration);
}

Result<void> save_registration(const EmulatorStorage& storage, const EmulatorRegistration& registration) {
  auto connection = store::open_store_connection(storage.store);
  if (!connection) return std::unexpected(connection.error());
  // A path that is not valid UTF-8 cannot be written: nothing is stored then.
  const auto text = json::write(registration);
  if (!text) return std::unexpected(text.error());
  auto statement = connection->prepare(
      "INSERT INTO emulator_registrations(profile_id,registration_json) VALUES (?1,?2) "
      "ON CONFLICT(profile_id) DO UPDATE SET registration_json=excluded.registration_json");
  if (!statement) return std::unexpected(statement.error());
  // The key comes from the record itself, so the column and the id inside the JSON agree. The
  // profile is not looked up here, as load_registration does.
  return statement->bind(1, registration.profile_id).bind(2, *text).run();
}

}  // namespace launcher::emulator
