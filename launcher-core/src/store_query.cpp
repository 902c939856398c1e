// The front end's view of the stored catalog: the filtered, sorted and paged query, the favourite
// switch and the detail of one game.
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>

#include "launcher/console_profiles.hpp"
#include "launcher/store.hpp"
#include "store_internal.hpp"

namespace launcher::store {

namespace {

// Together with the page size limit this keeps the largest row offset at 999,999 * 100 =
// 99,999,900.
constexpr std::uint32_t max_page = 1'000'000;
constexpr std::uint32_t max_page_size = 100;
constexpr std::int32_t max_query_length = 100;

std::unexpected<LauncherError> game_not_found() {
  return fail(codes::GAME_NOT_FOUND, "Jogo não encontrado na biblioteca local.");
}

std::unexpected<LauncherError> database_failure() { return std::unexpected(LauncherError::from_sqlite_error()); }

// Shared by the count and the page so that both see the same matches. A game is visible when it is
// active, installed, or asked for as a favourite; inactive favourites thus show only in that view.
constexpr const char shared_clause[] =
    "FROM catalog_games g JOIN catalog_consoles c ON c.slug=g.console_slug LEFT JOIN favorites f ON "
    "f.game_id=g.id LEFT JOIN installations i ON i.game_id=g.id LEFT JOIN (SELECT game_id, MAX(started_at) AS "
    "played_at FROM play_sessions WHERE purpose='game' GROUP BY game_id) p ON p.game_id=g.id WHERE (g.active=1 OR "
    ":favorites=1 OR i.game_id IS NOT NULL) AND (:favorites=0 OR f.favorite=1) AND g.search_key LIKE :search "
    "ESCAPE '!' AND (:console IS NULL OR g.console_slug=:console) AND (:family IS NULL OR c.family=:family) AND "
    "(:installed=0 OR i.game_id IS NOT NULL) AND (:installation IS NULL OR (:installation='installed') = "
    "(i.game_id IS NOT NULL)) AND (:min_size IS NULL OR g.reported_size_bytes >= :min_size) AND (:max_size IS "
    "NULL OR g.reported_size_bytes < :max_size)";

// Indexed by SortOrder. Every order ends with the search key and the id, so pages never overlap.
constexpr std::array<const char*, 7> orderings{
    "g.search_key ASC, g.id ASC",
    "g.search_key DESC, g.id ASC",
    "g.reported_size_bytes IS NULL, g.reported_size_bytes DESC, g.search_key ASC, g.id ASC",
    "g.reported_size_bytes IS NULL, g.reported_size_bytes ASC, g.search_key ASC, g.id ASC",
    "json_extract(c.definition_json,'$.name') COLLATE NOCASE ASC, g.search_key ASC, g.id ASC",
    "p.played_at IS NULL, p.played_at DESC, g.search_key ASC, g.id ASC",
    "i.installed_at IS NULL, i.installed_at DESC, g.search_key ASC, g.id ASC",
};

// The sizes are summed as floating point: an integer SUM fails outright once the sizes of a large
// catalog pass 2^63, while this sum is exact below 2^53 and only has to reach the cap beyond it.
std::string count_sql() { return std::string("SELECT COUNT(*), TOTAL(g.reported_size_bytes) ") + shared_clause; }

// The sort value is used directly as an index, so SortOrder and orderings must keep the same order
// and length. Only constant text is joined here; what the user typed reaches the statement through
// bound parameters. The five columns stand in the order read_game_detail also selects, as both
// hand their rows to read_catalog_game_row.
std::string page_sql(SortOrder sort) {
  return std::string("SELECT g.metadata_json, g.active, COALESCE(f.favorite,0), i.game_id IS NOT NULL, p.played_at ") +
         shared_clause + " ORDER BY " + orderings[static_cast<std::size_t>(sort)] + " LIMIT :limit OFFSET :offset";
}

// Half-open, so that neighbouring bands neither overlap nor leave a gap: a game of exactly
// 104857600 bytes is medium, not small. A game without a reported size matches no band, because
// comparing NULL in SQL is never true.
struct SizeBand {
  std::optional<std::int64_t> lower;  // inclusive
  std::optional<std::int64_t> upper;  // exclusive
};

constexpr std::int64_t mib_100 = 104857600;
constexpr std::int64_t gib_1 = 1073741824;
constexpr std::int64_t gib_8 = 8589934592;

// Without a filter both bounds stay empty, which is how the shared clause knows to skip the size
// tests.
SizeBand size_band(std::optional<SizeFilter> size) {
  if (!size) return {};
  switch (*size) {
    case SizeFilter::small:
      return {std::nullopt, mib_100};
    case SizeFilter::medium:
      return {mib_100, gib_1};
    case SizeFilter::large:
      return {gib_1, gib_8};
    case SizeFilter::huge:
      return {gib_8, std::nullopt};
  }
  return {};
}

// Keeps an unset filter unset instead of turning it into an empty text, which the clause would
// compare like any other value.
template <class E>
std::optional<std::string_view> optional_text(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return text_of(*value);
}

// Fills every parameter of shared_clause, and is used for both the count and the page so that
// their filters cannot drift apart. A parameter added to the clause must be bound here; :limit and
// :offset are left to read_page because the count has neither.
void bind_filters(sqlite::Statement& statement, const CatalogQuery& query) {
  const SizeBand band = size_band(query.size);
  // An absent switch counts as off, and an absent search text as empty.
  statement.bind(":favorites", query.favorites_only.value_or(false))
      .bind(":search", search_like_pattern(query.query.value_or("")))
      .bind(":console", query.console_slug)
      .bind(":family", optional_text(query.family))
      .bind(":installed", query.installed_only.value_or(false))
      .bind(":installation", optional_text(query.installation))
      .bind(":min_size", band.lower)
      .bind(":max_size", band.upper);
}

struct Totals {
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
};

Result<Totals> count_matches(sqlite::Connection& connection, const CatalogQuery& query) {
  auto statement = connection.prepare(count_sql());
  if (!statement) return std::unexpected(statement.error());
  bind_filters(*statement, query);
  const auto row = statement->step();
  // An aggregate without GROUP BY yields one row even when nothing matches, so a missing row is a
  // failure and not an empty result.
  if (!row || !*row) return database_failure();
  const auto total = statement->integer(0);
  const auto bytes = statement->real(1);
  // With no matches the values are 0 and 0.0, as TOTAL, unlike SUM, does not give NULL for no
  // rows.
  if (!total || !bytes || !std::in_range<std::uint32_t>(*total)) return database_failure();
  // Clamped while still floating point, because converting a double that is out of the integer's
  // range is undefined.
  const double capped = std::clamp(*bytes, 0.0, static_cast<double>(max_count));
  return Totals{static_cast<std::uint64_t>(*total), static_cast<std::uint64_t>(capped)};
}

Result<std::vector<CatalogEntry>> read_page(sqlite::Connection& connection, const CatalogQuery& query) {
  auto statement = connection.prepare(page_sql(query.sort.value_or(SortOrder::nameAsc)));
  if (!statement) return std::unexpected(statement.error());
  bind_filters(*statement, query);
  // Page 3 with 50 games a page skips (3 - 1) * 50 = 100 rows. This relies on
  // validate_catalog_query having refused page 0.
  statement->bind(":limit", query.page_size)
      .bind(":offset", static_cast<std::int64_t>(query.page - 1) * query.page_size);
  std::vector<CatalogEntry> items;
  // Ends only when the rows run out or one fails; a single unreadable row fails the whole page, so
  // no partial list is returned.
  while (true) {
    const auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return items;
    auto entry = read_catalog_game_row(*statement);
    if (!entry) return std::unexpected(entry.error());
    items.push_back(std::move(*entry));
  }
}

}  // namespace

// Must pass before count_matches and read_page run. The search text is measured in code points
// rather than bytes, so 100 accented letters are accepted even where UTF-8 needs 200 bytes. A
// console slug has to name a known profile.
Result<void> validate_catalog_query(const CatalogQuery& query) {
  const bool valid = query.page >= 1 && query.page <= max_page && query.page_size >= 1 &&
                     query.page_size <= max_page_size &&
                     (!query.query || icu::UnicodeString::fromUTF8(*query.query).countChar32() <= max_query_length) &&
                     (!query.console_slug || emulator::find_profile(*query.console_slug).has_value());
  if (!valid) return fail(codes::INVALID_QUERY, "Confira os filtros e tente novamente.");
  return {};
}

// Builds a "contains" pattern in which the text's own wildcards stand for themselves, using the
// '!' that the clause names in ESCAPE. A normalized text of 50% becomes %50!%%, and an empty one
// becomes %%, which matches any key.
std::string search_like_pattern(std::string_view text) {
  std::string pattern = "%";
  // Escaping follows normalization, so a wildcard that normalization itself might produce is
  // covered as well.
  for (const char c : normalize_search_text(text)) {
    if (c == '!' || c == '%' || c == '_') pattern += '!';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// A page past the last match is no error: it comes back with no items but still carries the full
// totals.
Result<CatalogPage> query_catalog(const LibraryStore& store, const CatalogQuery& query) {
  if (auto valid = validate_catalog_query(query); !valid) return std::unexpected(valid.error());
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // One read transaction, so that the count and the page agree even while a catalog apply commits.
  auto transaction = sqlite::Transaction::begin_deferred(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  const auto totals = count_matches(*connection, query);
  if (!totals) return std::unexpected(totals.error());
  auto items = read_page(*connection, query);
  if (!items) return std::unexpected(items.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return CatalogPage{ByteTotal(totals->bytes), std::move(*items), totals->total, query.page, query.page_size};
}

// The row to insert is selected from catalog_games, so an unknown id selects nothing and changes
// nothing. Clearing a favourite stores a false value and keeps the row, which the queries treat
// like a missing one.
Result<void> set_favorite(const LibraryStore& store, std::string_view game_id, bool favorite) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "INSERT INTO favorites(game_id,favorite) SELECT id,?2 FROM catalog_games WHERE id=?1 ON CONFLICT(game_id) "
      "DO UPDATE SET favorite=excluded.favorite");
  if (!statement) return std::unexpected(statement.error());
  if (auto done = statement->bind(1, game_id).bind(2, favorite).run(); !done) return done;
  // Storing the value a game already has still counts as a change in SQLite, so zero means only
  // that the id is unknown.
  if (connection->changes() == 0) return game_not_found();
  return {};
}

// Looks the game up by id alone, so an inactive game that is neither installed nor a favourite is
// found here although the list hides it. The last play time is NULL if the game was never played.
Result<CatalogEntry> read_game_detail(const LibraryStore& store, std::string_view game_id) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "SELECT g.metadata_json, g.active, COALESCE(f.favorite,0), i.game_id IS NOT NULL, (SELECT MAX(started_at) "
      "FROM play_sessions WHERE game_id=g.id AND purpose='game') FROM catalog_games g LEFT JOIN favorites f ON "
      "f.game_id=g.id LEFT JOIN installations i ON i.game_id=g.id WHERE g.id=?1");
  if (!statement) return std::unexpected(statement.error());
  const auto row = statement->bind(1, game_id).step();
  if (!row) return std::unexpected(row.error());
  // A step that succeeds without a row means the id is unknown, which is kept apart from a
  // database error.
  if (!*row) return game_not_found();
  return read_catalog_game_row(*statement);
}

}  // namespace launcher::store
