// The stored catalog: the snapshot check, the one-transaction apply, the catalog state, the console
// list, and the search form that every game's search key is built with.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <new>
#include <unordered_set>

#include "base/console_profiles.hpp"
#include "base/uuid.hpp"
#include "catalog/store.hpp"
#include "catalog/store_internal.hpp"

namespace launcher::store {

namespace {

std::unexpected<LauncherError> invalid_snapshot() {
  return fail(codes::INVALID_SNAPSHOT, "O catálogo recebido é inválido. A biblioteca anterior foi preservada.");
}

std::unexpected<LauncherError> database_failure() { return std::unexpected(LauncherError::from_sqlite_error()); }

constexpr std::size_t console_count = 20;
constexpr std::size_t max_name_length = 1024;

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// White_Space at both ends removed; inner white space is kept as it is.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  std::int32_t begin = 0;
  std::int32_t end = text.length();
  while (begin < end && is_white_space(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin && is_white_space(text.char32At(text.moveIndex32(end, -1)))) end = text.moveIndex32(end, -1);
  return icu::UnicodeString(text, begin, end - begin);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

bool is_console_slug(std::string_view slug) { return emulator::find_profile(slug).has_value(); }

bool valid_revision(std::string_view revision) {
  return revision.size() == 64 && std::all_of(revision.begin(), revision.end(), is_lower_hex);
}

// Exactly the twenty consoles of the console table, each once, each with a name and a block.
bool valid_consoles(const std::vector<ConsoleDefinition>& consoles) {
  if (consoles.size() != console_count) return false;
  std::unordered_set<std::string_view> slugs;
  for (const auto& console : consoles) {
    if (!is_console_slug(console.slug) || !slugs.insert(console.slug).second) return false;
  }
  return std::all_of(consoles.begin(), consoles.end(), [](const ConsoleDefinition& console) {
    return !console.name.empty() && console.block >= 1 && console.block <= 3;
  });
}

// A UUID in the hyphenated form, hexadecimal digits of either case.
bool valid_game_id(std::string_view id) {
  const auto uuid = os::Uuid::parse(id);
  return id.size() == 36 && uuid && uuid->to_string() == ascii_lower(id);
}

bool valid_name(std::string_view name) {
  const auto text = unicode(name);
  return !trimmed(text).isEmpty() && static_cast<std::size_t>(text.countChar32()) <= max_name_length;
}

// Sizes the front end holds exactly; a size of 0 is no size at all.
bool valid_size(const std::optional<std::uint64_t>& size) { return !size || (*size >= 1 && *size <= max_count); }

bool valid_cover(const std::optional<std::string>& url) {
  return !url || url->starts_with("https://") || url->starts_with("http://");
}

bool valid_game(const CatalogGame& game, const std::unordered_set<std::string_view>& console_slugs) {
  const bool has_source = game.source_status != SourceStatus::missing;
  return valid_name(game.name) && game.search_key == normalize_search_text(game.name) &&
         console_slugs.contains(game.console_slug) && game.has_source_url == has_source &&
         valid_size(game.reported_size_bytes) && valid_cover(game.cover_url);
}

Result<std::uint64_t> read_count(const sqlite::Statement& row, int column) {
  const auto value = row.integer(column);
  if (!value || *value < 0) return database_failure();
  return static_cast<std::uint64_t>(*value);
}

Result<void> store_consoles(sqlite::Connection& connection, const std::vector<ConsoleDefinition>& consoles) {
  for (const auto& console : consoles) {
    const auto definition = json::write(console);
    if (!definition) return std::unexpected(definition.error());
    auto statement = connection.prepare(
        "INSERT INTO catalog_consoles(slug, family, definition_json) VALUES (?1, ?2, ?3) ON CONFLICT(slug) DO "
        "UPDATE SET family=excluded.family, definition_json=excluded.definition_json");
    if (!statement) return std::unexpected(statement.error());
    if (auto done = statement->bind(1, console.slug).bind(2, text_of(console.family)).bind(3, *definition).run();
        !done) {
      return done;
    }
  }
  return {};
}

Result<void> store_games(sqlite::Connection& connection, const std::vector<CatalogGame>& games) {
  if (auto done = connection.execute("UPDATE catalog_games SET active=0"); !done) return done;
  auto statement = connection.prepare(
      "INSERT INTO catalog_games(id, console_slug, search_key, reported_size_bytes, has_source_url, active, "
      "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET "
      "console_slug=excluded.console_slug, search_key=excluded.search_key, "
      "reported_size_bytes=excluded.reported_size_bytes, has_source_url=excluded.has_source_url, "
      "active=excluded.active, metadata_json=excluded.metadata_json");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& game : games) {
    const auto metadata = json::write(game);
    if (!metadata) return std::unexpected(metadata.error());
    statement->bind(1, game.id).bind(2, game.console_slug).bind(3, game.search_key);
    statement->bind(4, game.reported_size_bytes).bind(5, game.has_source_url).bind(6, game.active);
    if (auto done = statement->bind(7, *metadata).run(); !done) return done;
  }
  return {};
}

}  // namespace

std::string normalize_search_text(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString decomposed;
  if (U_SUCCESS(status)) decomposed = nfd->normalize(unicode(text), status);
  // Only missing memory (or missing ICU data, which is the same to the caller) makes ICU fail here.
  if (U_FAILURE(status)) throw std::bad_alloc();

  icu::UnicodeString unmarked;
  for (std::int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 c = decomposed.char32At(i);
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) unmarked.append(c);
  }
  // The root locale's full mapping, which knows the final sigma.
  unmarked.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed(unmarked).toUTF8String(out);
  return out;
}

Result<void> validate_catalog_snapshot(const CatalogSnapshot& snapshot) {
  if (snapshot.schema_version != 1 || snapshot.game_count != snapshot.games.size() ||
      !valid_revision(snapshot.revision) || !valid_consoles(snapshot.consoles)) {
    return invalid_snapshot();
  }
  std::unordered_set<std::string_view> console_slugs;
  for (const auto& console : snapshot.consoles) console_slugs.insert(console.slug);
  std::unordered_set<std::string> ids;
  ids.reserve(snapshot.games.size());
  for (const auto& game : snapshot.games) {
    if (!valid_game_id(game.id) || !ids.insert(ascii_lower(game.id)).second || !valid_game(game, console_slugs)) {
      return invalid_snapshot();
    }
  }
  return {};
}

Result<CatalogState> apply_catalog_snapshot(const LibraryStore& store, const CatalogSnapshot& snapshot,
                                            std::string_view synced_at) {
  if (auto valid = validate_catalog_snapshot(snapshot); !valid) return std::unexpected(valid.error());
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // The games are written in the snapshot's order, which is not the order of any of their indexes:
  // a page cache that holds the indexes whole saves reading their pages again and again.
  if (auto cache = connection->execute("PRAGMA cache_size=-65536"); !cache) return std::unexpected(cache.error());
  auto transaction = sqlite::Transaction::begin_immediate(*connection);
  if (!transaction) return std::unexpected(transaction.error());

  if (auto done = store_consoles(*connection, snapshot.consoles); !done) return std::unexpected(done.error());
  if (auto done = drop_catalog_indexes_for_apply(*connection); !done) return std::unexpected(done.error());
  if (auto done = store_games(*connection, snapshot.games); !done) return std::unexpected(done.error());
  if (auto done = create_catalog_indexes(*connection); !done) return std::unexpected(done.error());
  auto meta = connection->prepare("UPDATE catalog_meta SET revision=?1, synced_at=?2 WHERE id=1");
  if (!meta) return std::unexpected(meta.error());
  if (auto done = meta->bind(1, snapshot.revision).bind(2, synced_at).run(); !done) {
    return std::unexpected(done.error());
  }
  auto state = read_catalog_meta(*connection);
  if (!state) return state;
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  // Fresh statistics for the planner, and the log moved into the library and emptied: an apply writes
  // the whole catalog, and a log never shrinks by itself. A truncation that waited for busy readers would
  // hold every new writer up meanwhile, so it gives up at once: the frames the readers allow are moved,
  // and the next apply, or the close of the process's last connection, empties the log. The catalog is
  // stored either way, so neither is a failure of the apply.
  (void)connection->execute("PRAGMA optimize");
  (void)connection->execute("PRAGMA busy_timeout=0");
  (void)connection->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  return state;
}

// Both counts in one pass over the smallest index that holds the two columns; the unary plus keeps SQLite
// from seeking the active games through an index that lacks has_source_url.
Result<CatalogState> read_catalog_meta(sqlite::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT revision, synced_at, n.total, n.with_source_url FROM catalog_meta CROSS JOIN (SELECT COUNT(*) AS total, "
      "COUNT(CASE WHEN has_source_url=1 THEN 1 END) AS with_source_url FROM catalog_games WHERE +active=1) n "
      "WHERE id=1");
  if (!statement) return std::unexpected(statement.error());
  const auto row = statement->step();
  if (!row || !*row) return database_failure();
  auto revision = statement->nullable_text(0);
  auto synced_at = statement->nullable_text(1);
  const auto total = read_count(*statement, 2);
  const auto with_source_url = read_count(*statement, 3);
  if (!revision || !synced_at || !total || !with_source_url) return database_failure();
  return CatalogState{std::move(*revision), std::move(*synced_at), *total, *with_source_url};
}

Result<CatalogState> load_catalog_state(const LibraryStore& store) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return read_catalog_meta(*connection);
}

// The active games are counted in one pass over the console-ordered counting index, grouped as they come,
// instead of one walk of the games per console.
Result<std::vector<ConsoleSummary>> list_consoles(const LibraryStore& store) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "SELECT c.definition_json, COALESCE(n.total,0), COALESCE(n.with_source_url,0) FROM catalog_consoles c LEFT "
      "JOIN (SELECT console_slug, COUNT(id) AS total, SUM(has_source_url) AS with_source_url FROM catalog_games "
      "WHERE +active=1 GROUP BY console_slug) n ON n.console_slug=c.slug ORDER BY c.slug");
  if (!statement) return std::unexpected(statement.error());
  std::vector<ConsoleSummary> consoles;
  while (true) {
    const auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return consoles;
    const auto definition = statement->text(0);
    if (!definition) return std::unexpected(definition.error());
    auto console = json::read<ConsoleDefinition>(*definition);
    const auto total = read_count(*statement, 1);
    const auto with_source_url = read_count(*statement, 2);
    if (!console || !total || !with_source_url) return database_failure();
    consoles.push_back({std::move(*console), *total, *with_source_url});
  }
}

Result<CatalogEntry> read_catalog_game_row(const sqlite::Statement& row) {
  const auto metadata = row.text(0);
  if (!metadata) return std::unexpected(metadata.error());
  auto game = json::read<CatalogGame>(*metadata);
  const auto active = row.integer(1);
  const auto favorite = row.integer(2);
  const auto installed = row.integer(3);
  auto last_played_at = row.nullable_text(4);
  if (!game || !active || !favorite || !installed || !last_played_at) return database_failure();
  game->active = *active != 0;
  return CatalogEntry{std::move(*game), *favorite != 0, *installed != 0, std::move(*last_played_at)};
}

}  // namespace launcher::store
