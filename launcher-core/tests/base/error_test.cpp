/*
 * Pins down the error record that the launcher passes around: a code from a fixed vocabulary and a
 * readable message. The tests follow an error from the moment a function returns it in a Result,
 * through the conversions that turn SQLite, file and JSON failures into fixed records, to its text
 * forms and its JSON form. The vocabulary is kept here as a second list, so changing a code means
 * changing both lists. The JSON tests cover both directions: the exact bytes written, and the
 * shapes that are accepted or refused on reading.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/json.hpp"

namespace launcher {
namespace {

// A small function with both outcomes: even numbers give a value, odd ones an error, and both
// convert to the same Result<int> on return.
Result<int> half(int n) {
  // Comparing with 0 rather than 1 also catches negative odd numbers, since -3 % 2 is -1 in C++.
  if (n % 2 != 0) return fail("ODD", "Número ímpar.");
  return n / 2;
}

TEST(LauncherError, ResultCarriesValueOrError) {
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error(), (LauncherError{"ODD", "Número ímpar."}));
}

// The whole vocabulary, written out once more so that a misspelt, lost or added code fails here.
constexpr std::string_view vocabulary[] = {"ACCESS_CONNECTION",
                                           "ACCESS_DENIED",
                                           "ACCESS_HTTP_ERROR",
                                           "ACCESS_REQUIRED",
                                           "ACCESS_TIMEOUT",
                                           "ALREADY_INSTALLED",
                                           "APP_CLOSING",
                                           "ARCHIVE_LIMIT_EXCEEDED",
                                           "ARTIFACT_CHECKSUM_MISMATCH",
                                           "ARTIFACT_SIZE_MISMATCH",
                                           "BIOS_MISSING",
                                           "BIOS_SELECTION_REQUIRED",
                                           "CATALOG_TOO_LARGE",
                                           "CONFIG_PATH",
                                           "CORE_CHANGED",
                                           "CORE_IDENTITY",
                                           "CORE_MISSING",
                                           "CORE_UNEXPECTED",
                                           "CREDENTIAL_STORE_UNAVAILABLE",
                                           "DATABASE_ERROR",
                                           "DATABASE_VERSION",
                                           "DOWNLOAD_ALREADY_QUEUED",
                                           "DOWNLOAD_CANCELED",
                                           "DOWNLOAD_CONNECTION",
                                           "DOWNLOAD_HTTP_ERROR",
                                           "DOWNLOAD_MANAGER_STOPPED",
                                           "DOWNLOAD_NOT_ACTIVE",
                                           "DOWNLOAD_NOT_FOUND",
                                           "DOWNLOAD_NOT_IN_QUEUE",
                                           "DOWNLOAD_PAUSED",
                                           "DOWNLOAD_STILL_ACTIVE",
                                           "DOWNLOAD_TIMEOUT",
                                           "DOWNLOAD_WORKER_FAILED",
                                           "EMULATOR_ARCHITECTURE",
                                           "EMULATOR_CHANGED",
                                           "EMULATOR_CONFIG",
                                           "EMULATOR_MISSING",
                                           "EMULATOR_RESOURCES",
                                           "EMULATOR_RUNNING",
                                           "EMULATOR_TIMEOUT",
                                           "EMULATOR_VERSION",
                                           "ENCRYPTED_CONTENT",
                                           "ENTRYPOINT_UNSUPPORTED",
                                           "EVENT_DELIVERY",
                                           "FILESYSTEM_ERROR",
                                           "FIRMWARE_INSTALL_REQUIRED",
                                           "FIRMWARE_INVALID",
                                           "FIRMWARE_MISSING",
                                           "GAME_NOT_FOUND",
                                           "GAME_NOT_INSTALLED",
                                           "GAME_RUNNING",
                                           "GAME_UNAVAILABLE",
                                           "HTML_INSTEAD_OF_ARTIFACT",
                                           "INSTALLATION_BUSY",
                                           "INSTALLATION_CHANGED",
                                           "INSTALLATION_NOT_COMMITTED",
                                           "INSTALL_COMMIT_PENDING",
                                           "INSTALL_WORKER_FAILED",
                                           "INSUFFICIENT_DISK_SPACE",
                                           "INVALID_ACCESS_RESPONSE",
                                           "INVALID_ACCESS_TOKEN",
                                           "INVALID_API_URL",
                                           "INVALID_ARCHIVE",
                                           "INVALID_ARTIFACT_URL",
                                           "INVALID_BINARY",
                                           "INVALID_CONCURRENCY",
                                           "INVALID_CONTENT_TYPE",
                                           "INVALID_DATA",
                                           "INVALID_DISC_REFERENCE",
                                           "INVALID_DOWNLOAD_RESPONSE",
                                           "INVALID_DOWNLOAD_TRANSITION",
                                           "INVALID_INSTALLATION_PATH",
                                           "INVALID_MANIFEST",
                                           "INVALID_MANIFEST_RESPONSE",
                                           "INVALID_PROGRESS",
                                           "INVALID_QUERY",
                                           "INVALID_SESSION",
                                           "INVALID_SNAPSHOT",
                                           "KEYS_MISSING",
                                           "LOCAL_TASK_FAILED",
                                           "MANIFEST_CONNECTION",
                                           "MANIFEST_GAME_MISMATCH",
                                           "MANIFEST_TIMEOUT",
                                           "MANIFEST_UNAVAILABLE",
                                           "PACKAGE_BUSY",
                                           "PACKAGE_CHECKSUM",
                                           "PACKAGE_FORMAT",
                                           "PACKAGE_HTTP",
                                           "PACKAGE_NETWORK",
                                           "PACKAGE_PLATFORM",
                                           "PACKAGE_REQUIRED",
                                           "PACKAGE_RESPONSE",
                                           "PACKAGE_SELECTION",
                                           "PACKAGE_UNAVAILABLE",
                                           "PACKAGE_UNKNOWN",
                                           "PACKAGE_WORKER",
                                           "PE_RUNNER_FAILED",
                                           "PE_RUNNER_MISSING",
                                           "PROFILE_UNAVAILABLE",
                                           "ROSETTA_REQUIRED",
                                           "SAVE_DIRECTORY_CHANGED",
                                           "SAVE_DIRECTORY_CONFLICT",
                                           "SAVE_DIRECTORY_LIMIT",
                                           "SAVE_DIRECTORY_PENDING",
                                           "SAVE_DIRECTORY_UNSAFE",
                                           "SESSION_CLOSE_FAILED",
                                           "SESSION_EXIT_CRASH",
                                           "SESSION_EXIT_SIGNAL",
                                           "SESSION_FORCED",
                                           "SESSION_LOG_OPEN",
                                           "SESSION_MANAGER_RUNNING",
                                           "SESSION_NOT_RUNNING",
                                           "SESSION_OWNER_LOST",
                                           "SESSION_STOPPING",
                                           "SESSION_SUPERVISOR",
                                           "SESSION_WORKER",
                                           "SHUTDOWN_FAILED",
                                           "SYNC_CONNECTION",
                                           "SYNC_HTTP_ERROR",
                                           "SYNC_TIMEOUT",
                                           "SYSTEM_FILE_CONFLICT",
                                           "SYSTEM_FILE_INVALID",
                                           "SYSTEM_FILE_MISSING",
                                           "SYSTEM_FILE_UNKNOWN",
                                           "UNSAFE_MANAGED_PATH",
                                           "UNSUPPORTED_ARCHIVE",
                                           "UPDATE_BUSY",
                                           "UPDATE_CANCELED",
                                           "UPDATE_CHECK_FAILED",
                                           "UPDATE_CONFIGURATION",
                                           "UPDATE_DOWNLOAD_FAILED",
                                           "UPDATE_INSTALL_FAILED",
                                           "UPDATE_NOT_AVAILABLE",
                                           "UPDATE_NOT_CONFIGURED",
                                           "UPDATE_NOT_READY",
                                           "UPDATE_RESPONSE_TOO_LARGE",
                                           "UPDATE_SHUTDOWN_FAILED",
                                           "UPDATE_URL_INVALID",
                                           "UPDATE_VERIFICATION_FAILED"};

// The checks complement each other: same entries in the same order, the expected count, sorted
// order and no duplicates. To add a code, put it at its sorted place in both lists and raise the
// count.
TEST(LauncherError, VocabularyIsTheFixedListSorted) {
  EXPECT_EQ(std::vector<std::string_view>(codes::all.begin(), codes::all.end()),
            std::vector<std::string_view>(std::begin(vocabulary), std::end(vocabulary)));
  // Written as a number so that a code removed from both lists at once still fails here.
  EXPECT_EQ(std::size(vocabulary), 139u);
  // Order is by byte, where '_' (0x5F) comes after the capital letters (up to 0x5A). That is why
  // INSTALLATION_BUSY stands before INSTALL_COMMIT_PENDING: at the eighth character 'A' is less
  // than '_'.
  EXPECT_TRUE(std::is_sorted(std::begin(vocabulary), std::end(vocabulary)));
  // is_sorted lets equal neighbours pass, so duplicates need their own check: a set drops repeats
  // and would end up smaller than the list.
  const std::set<std::string_view> distinct(codes::all.begin(), codes::all.end());
  EXPECT_EQ(distinct.size(), codes::all.size());
  // A sample check that a named constant holds its own name as text; the comparisons above look at
  // the list and not at the constants by name.
  EXPECT_EQ(std::string_view{codes::GAME_RUNNING}, "GAME_RUNNING");
}

// Each conversion gives one fixed record, whatever the cause. The SQLite number and the system
// error do not show in the result, so a caller that needs them must use them before converting.
TEST(LauncherError, ConversionsKeepNothingOfTheFailure) {
  const LauncherError database{codes::DATABASE_ERROR,
                               "Não foi possível acessar a biblioteca local. Verifique espaço e permissões e "
                               "tente novamente."};
  const LauncherError files{codes::FILESYSTEM_ERROR,
                            "Não foi possível acessar os arquivos locais. Verifique espaço e permissões."};
  const LauncherError data{codes::INVALID_DATA, "Os dados do catálogo não têm o formato esperado."};
  EXPECT_EQ(LauncherError::from_sqlite_error(5), database);
  EXPECT_EQ(LauncherError::from_io_error(std::make_error_code(std::errc::no_such_file_or_directory)), files);
  // Even a LauncherError passed in as the cause is flattened: its code ARCHIVE_LIMIT_EXCEEDED and
  // its message "x" are both replaced. An error whose code must survive has to be returned as it
  // is and not go through this conversion.
  EXPECT_EQ(LauncherError::from_io_error(LauncherError{"ARCHIVE_LIMIT_EXCEEDED", "x"}), files);
  // An object that is opened and not closed gives the same fixed record, with no word on what was
  // wrong in the text.
  EXPECT_EQ(json::read<LauncherError>("{").error(), data);
}

// display gives the code, a colon, a space and the message. fmt_debug gives a quoted and escaped
// form, and the test printer shows that same form.
TEST(LauncherError, DisplayAndDebugTexts) {
  const LauncherError e{codes::INVALID_DATA, "Dados inválidos."};
  EXPECT_EQ(e.display(), "INVALID_DATA: Dados inválidos.");
  EXPECT_EQ((LauncherError{"A\"\\", "é\t\n\r" + std::string(1, '\0') + "\x01\x7f\xc2\x85"}).fmt_debug(),
            R"(LauncherError { code: "A\"\\", message: "é\t\n\r\0\u{1}\u{7f}\u{85}" })");
  // A failed check shows the record, not its bytes.
  EXPECT_EQ(testing::PrintToString(e), R"(LauncherError { code: "INVALID_DATA", message: "Dados inválidos." })");
}

// A round trip alone would not notice a change of key order or of escaping, so the written bytes
// are compared with fixed text first.
TEST(LauncherError, JsonFormIsWrittenByteForByte) {
  EXPECT_EQ(json::write(LauncherError{codes::GAME_RUNNING, "Este jogo já está em execução."}).value(),
            "{\"code\":\"GAME_RUNNING\",\"message\":\"Este jogo j\xc3\xa1 est\xc3\xa1 em execu\xc3\xa7\xc3\xa3o.\"}");
  // Two edge cases for writing and reading back: empty texts, which are valid here and not taken
  // as missing, and a line break, which JSON must carry in escaped form.
  for (const LauncherError& e : {LauncherError{"", ""}, LauncherError{"X", "linha\nquebra"}}) {
    EXPECT_EQ(json::read<LauncherError>(json::write(e).value()).value(), e);
  }
}

TEST(LauncherError, JsonFormIsRead) {
  const LauncherError expected{"C", "m"};
  struct Case {
    std::string_view text;
    bool reads;
  };
  // Accepted are an object with its members in either order, one with an unknown member, which is
  // skipped, and an array of exactly two texts in the order code, message. Refused are an array
  // that is too short or too long, a missing or repeated member, a number where text is due, and a
  // bare null or string.
  for (const Case c : std::initializer_list<Case>{
           {R"({"code":"C","message":"m"})", true},
           {R"({"message":"m","code":"C"})", true},
           {R"({"code":"C","extra":{"a":[1,{}]},"message":"m"})", true},
           {R"(["C","m"])", true},
           {R"(["C"])", false},
           {R"(["C","m","x"])", false},
           {R"({"code":"C"})", false},
           {R"({"code":"C","code":"C","message":"m"})", false},
           {R"({"code":1,"message":"m"})", false},
           {"null", false},
           {R"("C")", false},
       }) {
    const auto result = json::read<LauncherError>(c.text);
    EXPECT_EQ(result.has_value(), c.reads) << c.text;
    // A refused text has no value to dereference. Each accepted form must give the same record,
    // which shows that neither order nor form mixes up the two fields.
    if (result) {
      EXPECT_EQ(*result, expected) << c.text;
    }
  }
  // An optional error: null reads as none; a required one refuses null.
  EXPECT_EQ(json::read<std::optional<LauncherError>>("null").value(), std::nullopt);
  // The same text that reads as none for the optional type: whether null is allowed depends on the
  // type asked for.
  EXPECT_FALSE(json::read<LauncherError>("null").has_value());
}

}  // namespace
}  // namespace launcher
