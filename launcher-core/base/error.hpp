#pragma once
// The one error record that crosses a module boundary, and the result type of every fallible operation.
//
// A record is built from a code and a message: `LauncherError{codes::GAME_RUNNING, "Este jogo já está em
// execução."}` or `return fail(codes::GAME_RUNNING, "...");`. Failures of SQLite, the file system and the
// JSON layer become one fixed record each through the `from_*_error` conversions, which keep nothing of
// the failure itself. The JSON form is declared in <launcher/json.hpp>.
#include <array>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace launcher {

// Every code the system reports. A code is always one of these fixed texts, never composed at run time.
#define LAUNCHER_ERROR_CODES(X)   \
  X(ACCESS_CONNECTION)            \
  X(ACCESS_DENIED)                \
  X(ACCESS_HTTP_ERROR)            \
  X(ACCESS_REQUIRED)              \
  X(ACCESS_TIMEOUT)               \
  X(ALREADY_INSTALLED)            \
  X(APP_CLOSING)                  \
  X(ARCHIVE_LIMIT_EXCEEDED)       \
  X(ARTIFACT_CHECKSUM_MISMATCH)   \
  X(ARTIFACT_SIZE_MISMATCH)       \
  X(BIOS_MISSING)                 \
  X(BIOS_SELECTION_REQUIRED)      \
  X(CATALOG_TOO_LARGE)            \
  X(CONFIG_PATH)                  \
  X(CORE_CHANGED)                 \
  X(CORE_IDENTITY)                \
  X(CORE_MISSING)                 \
  X(CORE_UNEXPECTED)              \
  X(CREDENTIAL_STORE_UNAVAILABLE) \
  X(DATABASE_ERROR)               \
  X(DATABASE_VERSION)             \
  X(DOWNLOAD_ALREADY_QUEUED)      \
  X(DOWNLOAD_CANCELED)            \
  X(DOWNLOAD_CONNECTION)          \
  X(DOWNLOAD_HTTP_ERROR)          \
  X(DOWNLOAD_MANAGER_STOPPED)     \
  X(DOWNLOAD_NOT_ACTIVE)          \
  X(DOWNLOAD_NOT_FOUND)           \
  X(DOWNLOAD_NOT_IN_QUEUE)        \
  X(DOWNLOAD_PAUSED)              \
  X(DOWNLOAD_STILL_ACTIVE)        \
  X(DOWNLOAD_TIMEOUT)             \
  X(DOWNLOAD_WORKER_FAILED)       \
  X(EMULATOR_ARCHITECTURE)        \
  X(EMULATOR_CHANGED)             \
  X(EMULATOR_CONFIG)              \
  X(EMULATOR_MISSING)             \
  X(EMULATOR_RESOURCES)           \
  X(EMULATOR_RUNNING)             \
  X(EMULATOR_TIMEOUT)             \
  X(EMULATOR_VERSION)             \
  X(ENCRYPTED_CONTENT)            \
  X(ENTRYPOINT_UNSUPPORTED)       \
  X(EVENT_DELIVERY)               \
  X(FILESYSTEM_ERROR)             \
  X(FIRMWARE_INSTALL_REQUIRED)    \
  X(FIRMWARE_INVALID)             \
  X(FIRMWARE_MISSING)             \
  X(GAME_NOT_FOUND)               \
  X(GAME_NOT_INSTALLED)           \
  X(GAME_RUNNING)                 \
  X(GAME_UNAVAILABLE)             \
  X(HTML_INSTEAD_OF_ARTIFACT)     \
  X(INSTALLATION_BUSY)            \
  X(INSTALLATION_CHANGED)         \
  X(INSTALLATION_NOT_COMMITTED)   \
  X(INSTALL_COMMIT_PENDING)       \
  X(INSTALL_WORKER_FAILED)        \
  X(INSUFFICIENT_DISK_SPACE)      \
  X(INVALID_ACCESS_RESPONSE)      \
  X(INVALID_ACCESS_TOKEN)         \
  X(INVALID_API_URL)              \
  X(INVALID_ARCHIVE)              \
  X(INVALID_ARTIFACT_URL)         \
  X(INVALID_BINARY)               \
  X(INVALID_CONCURRENCY)          \
  X(INVALID_CONTENT_TYPE)         \
  X(INVALID_DATA)                 \
  X(INVALID_DISC_REFERENCE)       \
  X(INVALID_DOWNLOAD_RESPONSE)    \
  X(INVALID_DOWNLOAD_TRANSITION)  \
  X(INVALID_INSTALLATION_PATH)    \
  X(INVALID_MANIFEST)             \
  X(INVALID_MANIFEST_RESPONSE)    \
  X(INVALID_PROGRESS)             \
  X(INVALID_QUERY)                \
  X(INVALID_SESSION)              \
  X(INVALID_SNAPSHOT)             \
  X(KEYS_MISSING)                 \
  X(LOCAL_TASK_FAILED)            \
  X(MANIFEST_CONNECTION)          \
  X(MANIFEST_GAME_MISMATCH)       \
  X(MANIFEST_TIMEOUT)             \
  X(MANIFEST_UNAVAILABLE)         \
  X(PACKAGE_BUSY)                 \
  X(PACKAGE_CHECKSUM)             \
  X(PACKAGE_FORMAT)               \
  X(PACKAGE_HTTP)                 \
  X(PACKAGE_NETWORK)              \
  X(PACKAGE_PLATFORM)             \
  X(PACKAGE_REQUIRED)             \
  X(PACKAGE_RESPONSE)             \
  X(PACKAGE_SELECTION)            \
  X(PACKAGE_UNAVAILABLE)          \
  X(PACKAGE_UNKNOWN)              \
  X(PACKAGE_WORKER)               \
  X(PE_RUNNER_FAILED)             \
  X(PE_RUNNER_MISSING)            \
  X(PROFILE_UNAVAILABLE)          \
  X(ROSETTA_REQUIRED)             \
  X(SAVE_DIRECTORY_CHANGED)       \
  X(SAVE_DIRECTORY_CONFLICT)      \
  X(SAVE_DIRECTORY_LIMIT)         \
  X(SAVE_DIRECTORY_PENDING)       \
  X(SAVE_DIRECTORY_UNSAFE)        \
  X(SESSION_CLOSE_FAILED)         \
  X(SESSION_EXIT_CRASH)           \
  X(SESSION_EXIT_SIGNAL)          \
  X(SESSION_FORCED)               \
  X(SESSION_LOG_OPEN)             \
  X(SESSION_MANAGER_RUNNING)      \
  X(SESSION_NOT_RUNNING)          \
  X(SESSION_OWNER_LOST)           \
  X(SESSION_STOPPING)             \
  X(SESSION_SUPERVISOR)           \
  X(SESSION_WORKER)               \
  X(SHUTDOWN_FAILED)              \
  X(SYNC_CONNECTION)              \
  X(SYNC_HTTP_ERROR)              \
  X(SYNC_TIMEOUT)                 \
  X(SYSTEM_FILE_CONFLICT)         \
  X(SYSTEM_FILE_INVALID)          \
  X(SYSTEM_FILE_MISSING)          \
  X(SYSTEM_FILE_UNKNOWN)          \
  X(UNSAFE_MANAGED_PATH)          \
  X(UNSUPPORTED_ARCHIVE)          \
  X(UPDATE_BUSY)                  \
  X(UPDATE_CANCELED)              \
  X(UPDATE_CHECK_FAILED)          \
  X(UPDATE_CONFIGURATION)         \
  X(UPDATE_DOWNLOAD_FAILED)       \
  X(UPDATE_INSTALL_FAILED)        \
  X(UPDATE_NOT_AVAILABLE)         \
  X(UPDATE_NOT_CONFIGURED)        \
  X(UPDATE_NOT_READY)             \
  X(UPDATE_RESPONSE_TOO_LARGE)    \
  X(UPDATE_SHUTDOWN_FAILED)       \
  X(UPDATE_URL_INVALID)           \
  X(UPDATE_VERIFICATION_FAILED)

namespace codes {
#define LAUNCHER_ERROR_CODE_CONSTANT(name) inline constexpr char name[] = #name;
LAUNCHER_ERROR_CODES(LAUNCHER_ERROR_CODE_CONSTANT)
#undef LAUNCHER_ERROR_CODE_CONSTANT

#define LAUNCHER_ERROR_CODE_TEXT(name) std::string_view{#name},
inline constexpr std::array all = {LAUNCHER_ERROR_CODES(LAUNCHER_ERROR_CODE_TEXT)};
#undef LAUNCHER_ERROR_CODE_TEXT
}  // namespace codes

struct LauncherError {
  std::string code;
  std::string message;

  // The conversions take any failure of their kind (an error code, an exception, an inner record) and
  // discard it: the user sees only the fixed record, and nothing of the cause is kept or logged.
  template <class... Failure>
  static LauncherError from_sqlite_error(const Failure&...) {
    return database_error();
  }
  template <class... Failure>
  static LauncherError from_io_error(const Failure&...) {
    return filesystem_error();
  }
  template <class... Failure>
  static LauncherError from_json_error(const Failure&...) {
    return invalid_data();
  }

  // "CODE: message", where the record is shown as an ordinary error.
  std::string display() const;
  // `LauncherError { code: "CODE", message: "..." }` with control characters escaped; diagnostics only.
  std::string fmt_debug() const;
  // The rejection value of a failed command, as JSON text: the record's object, or the writer's failure
  // text as a JSON string when the object cannot be written.
  std::string to_value() const;

  friend bool operator==(const LauncherError&, const LauncherError&) = default;
  // Writes `fmt_debug()`: how a failed check or a log shows the record.
  friend std::ostream& operator<<(std::ostream& out, const LauncherError& error);

 private:
  static LauncherError database_error();
  static LauncherError filesystem_error();
  static LauncherError invalid_data();
};

template <class T>
using Result = std::expected<T, LauncherError>;

// Shorthand for returning a failure: `return fail(codes::GAME_RUNNING, "Mensagem.");`
inline std::unexpected<LauncherError> fail(std::string code, std::string message) {
  return std::unexpected(LauncherError{std::move(code), std::move(message)});
}

}  // namespace launcher
