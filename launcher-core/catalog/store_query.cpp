// The front end's view of the stored catalog: the filtered, sorted and paged query, the favourite
// switch and the detail of one game.
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>
#include <variant>
#include <vector>

#include "base/console_profiles.hpp"
#include "catalog/store.hpp"
#include "catalog/store_internal.hpp"

namespace launcher::store {

namespace {

constexpr std::uint32_t max_page = 1'000'000;
constexpr std::uint32_t max_page_size = 100;
constexpr std::int32_t max_query_length = 100;

std::unexpected<LauncherError> game_not_found() {
  return fail(codes::GAME_NOT_FOUND, "Jogo não encontrado na biblioteca local.");
}

std::unexpected<LauncherError> database_failure() { return std::unexpected(LauncherError::from_sqlite_error()); }

constexpr std::int64_t mib_100 = 104857600;
constexpr std::int64_t gib_1 = 1073741824;
constexpr std::int64_t gib_8 = 8589934592;

// Up to this many rows before the end of a page, SQLite keeps only the best rows while it sorts; past
// it, one full sort and stepping over the rows before the page cost less.
constexpr std::uint64_t bounded_sort_rows = 10000;

struct SizeBand {
  std::optional<std::int64_t> lower;  // inclusive
  std::optional<std::int64_t> upper;  // exclusive
};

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

constexpr const char installed_game[] = "EXISTS (SELECT 1 FROM installations WHERE game_id=g.id)";

// Whether every game's console is in the console table, so that joining the console table filters no
// game out. The distinct slugs are walked through the console index, one seek each; more of them than
// the system has consoles means some are unknown.
Result<bool> every_console_known(sqlite::Connection& connection) {
  constexpr int max_slugs = 64;
  constexpr const char probe[] =
      "SELECT g.console_slug, EXISTS (SELECT 1 FROM catalog_consoles WHERE slug=g.console_slug) FROM catalog_games g";
  std::optional<std::string> last;
  for (int n = 0; n <= max_slugs; ++n) {
    auto statement = connection.prepare(std::string(probe) + (last ? " WHERE g.console_slug > ?1" : "") +
                                        " ORDER BY g.console_slug LIMIT 1");
    if (!statement) return std::unexpected(statement.error());
    if (last) statement->bind(1, *last);
    const auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return true;
    const auto known = statement->integer(1);
    const auto slug = statement->text(0);  // a slug that is not text is no console's slug
    if (!known) return std::unexpected(known.error());
    if (*known == 0 || !slug) return false;
    last = std::string(*slug);
  }
  return false;
}

// The matches of a query as a WHERE clause over the games table "g" and the values of its parameters.
// It holds only the conditions the query sets: a game is visible when it is active, installed, or asked
// for as a favourite (inactive favourites thus show only in that view). Favourites and installed games
// are few, so SQLite starts from them; the console table is consulted once, as a list of slugs, and not
// at all when it knows every game's console; the unary plus keeps SQLite from reading the games through
// an index one console at a time, which is slower than one pass.
struct Filters {
  std::string where;
  std::vector<std::pair<const char*, std::variant<std::string, std::int64_t>>> values;

  void add(std::string_view condition) {
    if (!where.empty()) where += " AND ";
    where += condition;
  }
};

Filters filters_of(const CatalogQuery& query, bool consoles_known) {
  Filters filters;
  if (query.favorites_only.value_or(false)) {
    filters.add("g.id IN (SELECT game_id FROM favorites WHERE favorite=1)");
  } else {
    filters.add(std::string("(g.active=1 OR ") + installed_game + ")");
  }
  // "%%" matches every search key, so an empty text adds no condition.
  if (auto pattern = search_like_pattern(query.query.value_or("")); pattern != "%%") {
    filters.add("g.search_key LIKE :search ESCAPE '!'");
    filters.values.emplace_back(":search", std::move(pattern));
  }
  if (query.console_slug) {
    filters.add("g.console_slug=:console");
    filters.values.emplace_back(":console", *query.console_slug);
  }
  if (query.family) {
    filters.add("+g.console_slug IN (SELECT slug FROM catalog_consoles WHERE family=:family)");
    filters.values.emplace_back(":family", std::string(text_of(*query.family)));
  } else if (!consoles_known) {
    filters.add("+g.console_slug IN (SELECT slug FROM catalog_consoles)");
  }
  if (query.installed_only.value_or(false) || query.installation == InstallationFilter::installed) {
    filters.add("g.id IN (SELECT game_id FROM installations)");
  }
  if (query.installation == InstallationFilter::available) filters.add(std::string("NOT ") + installed_game);
  const SizeBand band = size_band(query.size);
  if (band.lower) {
    filters.add("g.reported_size_bytes >= :min_size");
    filters.values.emplace_back(":min_size", *band.lower);
  }
  if (band.upper) {
    filters.add("g.reported_size_bytes < :max_size");
    filters.values.emplace_back(":max_size", *band.upper);
  }
  return filters;
}

void bind_filters(sqlite::Statement& statement, const Filters& filters) {
  for (const auto& [name, value] : filters.values) {
    std::visit([&, name = name](const auto& v) { statement.bind(name, v); }, value);
  }
}

// An order over the games, what it joins to sort, and the same order read from its end. Every order ends
// with the unique id, so it is total: read backwards, a page holds the same games.
struct Sorting {
  const char* join;
  const char* forward;
  const char* backward;
};

// Indexed by SortOrder. The console order is read one console name at a time, each in name order (see
// console_stretches); the recent orders are sorted as written only for the few played or installed games.
constexpr std::array<Sorting, 7> sortings{{
    {"", "g.search_key ASC, g.id ASC", "g.search_key DESC, g.id DESC"},
    {"", "g.search_key DESC, g.id ASC", "g.search_key ASC, g.id DESC"},
    {"", "g.reported_size_bytes IS NULL, g.reported_size_bytes DESC, g.search_key ASC, g.id ASC",
     "g.reported_size_bytes IS NULL DESC, g.reported_size_bytes ASC, g.search_key DESC, g.id DESC"},
    {"", "g.reported_size_bytes IS NULL, g.reported_size_bytes ASC, g.search_key ASC, g.id ASC",
     "g.reported_size_bytes IS NULL DESC, g.reported_size_bytes DESC, g.search_key DESC, g.id DESC"},
    {"", "g.search_key ASC, g.id ASC", "g.search_key DESC, g.id DESC"},
    {" LEFT JOIN (SELECT game_id, MAX(started_at) AS played_at FROM play_sessions WHERE purpose='game' GROUP BY "
     "game_id) p ON p.game_id=g.id",
     "p.played_at IS NULL, p.played_at DESC, g.search_key ASC, g.id ASC",
     "p.played_at IS NULL DESC, p.played_at ASC, g.search_key DESC, g.id DESC"},
    {" LEFT JOIN installations i ON i.game_id=g.id",
     "i.installed_at IS NULL, i.installed_at DESC, g.search_key ASC, g.id ASC",
     "i.installed_at IS NULL DESC, i.installed_at ASC, g.search_key DESC, g.id DESC"},
}};

// The sizes are summed as floating point: an integer SUM fails outright once the sizes of a large
// catalog pass 2^63, while this sum is exact below 2^53 and only has to reach the cap beyond it.
struct Totals {
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
};

Result<Totals> count_matches(sqlite::Connection& connection, const Filters& filters) {
  auto statement =
      connection.prepare("SELECT COUNT(*), TOTAL(g.reported_size_bytes) FROM catalog_games g WHERE " + filters.where);
  if (!statement) return std::unexpected(statement.error());
  bind_filters(*statement, filters);
  const auto row = statement->step();
  if (!row || !*row) return database_failure();
  const auto total = statement->integer(0);
  const auto bytes = statement->real(1);
  if (!total || !bytes || !std::in_range<std::uint32_t>(*total)) return database_failure();
  const double capped = std::clamp(*bytes, 0.0, static_cast<double>(max_count));
  return Totals{static_cast<std::uint64_t>(*total), static_cast<std::uint64_t>(capped)};
}

// The matches' totals. Games that may be installed are counted as the visible ones less the installed
// visible ones: testing every game for an installation costs more than two passes over an index.
Result<Totals> count_visible(sqlite::Connection& connection, const CatalogQuery& query, bool consoles_known) {
  if (query.installation != InstallationFilter::available) {
    return count_matches(connection, filters_of(query, consoles_known));
  }
  CatalogQuery visible = query;
  visible.installation.reset();
  const auto all = count_matches(connection, filters_of(visible, consoles_known));
  visible.installation = InstallationFilter::installed;
  const auto installed = count_matches(connection, filters_of(visible, consoles_known));
  if (!all || !installed) return database_failure();
  return Totals{all->total - installed->total, all->bytes - installed->bytes};
}

// Where a page lies among `total` ordered matches: `count` games after the first `skip`, counted from
// the end when the page is nearer to it, so that a late page costs what an early one does.
struct Window {
  std::uint64_t skip = 0;
  std::uint64_t count = 0;
  bool from_end = false;
};

// The games from `begin` to `end` (positions counted from the first match) of `total` ordered matches.
Window window_between(std::uint64_t begin, std::uint64_t end, std::uint64_t total) {
  const bool from_end = total - end < begin;
  return {from_end ? total - end : begin, end - begin, from_end};
}

// A run of the matches that lies whole in the page order: the matches that also meet `condition`, in the
// stretch's own order. Most orders are one stretch. The console order is one per console name (the
// games of equally named consoles share a stretch), each in name order; the recent orders are the played
// or installed games, which are few, then all the others in name order. Each stretch is then read by an
// index walk that stops at the page's end, or by a sort of a few games.
struct Stretch {
  const char* condition;  // empty: no condition beyond the filters
  std::int64_t place;     // the console order's rank, bound to ":place"; 0 elsewhere
  const Sorting* sorting;
  std::uint64_t count;
};

constexpr std::size_t name_order = static_cast<std::size_t>(SortOrder::nameAsc);

// The consoles ranked by display name, ties sharing a rank, and the games of one rank.
constexpr const char console_places[] =
    "SELECT slug, RANK() OVER (ORDER BY json_extract(definition_json,'$.name') COLLATE NOCASE) AS place FROM "
    "catalog_consoles";
const std::string console_condition =
    std::string("g.console_slug IN (SELECT slug FROM (") + console_places + ") WHERE place=:place)";

Result<std::uint64_t> count_within(sqlite::Connection& connection, const Filters& filters, const char* condition) {
  Filters narrowed = filters;
  narrowed.add(condition);
  const auto totals = count_matches(connection, narrowed);
  if (!totals) return std::unexpected(totals.error());
  return totals->total;
}

// The played or installed games first, in their sort's own order, then the rest by name.
Result<std::vector<Stretch>> recent_stretches(sqlite::Connection& connection, const Filters& filters, SortOrder sort,
                                              std::uint64_t total) {
  const bool played = sort == SortOrder::recentlyPlayed;
  const char* const first = played ? "g.id IN (SELECT game_id FROM play_sessions WHERE purpose='game')"
                                   : "g.id IN (SELECT game_id FROM installations)";
  const char* const rest = played
                               ? "g.id NOT IN (SELECT game_id FROM play_sessions WHERE purpose='game' AND game_id IS "
                                 "NOT NULL)"
                               : "g.id NOT IN (SELECT game_id FROM installations WHERE game_id IS NOT NULL)";
  const auto count = count_within(connection, filters, first);
  if (!count) return std::unexpected(count.error());
  return std::vector<Stretch>{{first, 0, &sortings[static_cast<std::size_t>(sort)], *count},
                              {rest, 0, &sortings[name_order], total - *count}};
}

// One stretch per console name, in the order of the names, with the totals of all of them.
Result<std::vector<Stretch>> console_stretches(sqlite::Connection& connection, const Filters& filters, Totals& totals) {
  auto counts =
      connection.prepare("SELECT g.console_slug, COUNT(*), TOTAL(g.reported_size_bytes) FROM catalog_games g WHERE " +
                         filters.where + " GROUP BY g.console_slug");
  if (!counts) return std::unexpected(counts.error());
  bind_filters(*counts, filters);
  std::vector<std::pair<std::string, std::uint64_t>> per_console;
  double bytes = 0;
  while (true) {
    const auto row = counts->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto slug = counts->text(0);
    const auto count = counts->integer(1);
    const auto sum = counts->real(2);
    if (!slug || !count || !sum) return database_failure();
    per_console.emplace_back(std::string(*slug), static_cast<std::uint64_t>(*count));
    bytes += *sum;
  }
  auto places = connection.prepare(std::string("SELECT slug, place FROM (") + console_places + ") ORDER BY place");
  if (!places) return std::unexpected(places.error());
  std::vector<Stretch> stretches;
  while (true) {
    const auto row = places->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto slug = places->text(0);
    const auto place = places->integer(1);
    if (!slug || !place) return database_failure();
    const auto found =
        std::find_if(per_console.begin(), per_console.end(), [&](const auto& c) { return c.first == *slug; });
    if (found == per_console.end()) continue;
    if (stretches.empty() || stretches.back().place != *place) {
      stretches.push_back({console_condition.c_str(), *place, &sortings[name_order], 0});
    }
    stretches.back().count += found->second;
    totals.total += found->second;
  }
  totals.bytes = static_cast<std::uint64_t>(std::clamp(bytes, 0.0, static_cast<double>(max_count)));
  return stretches;
}

// `window` of one stretch, appended in page order.
Result<void> stretch_rowids(sqlite::Connection& connection, const Filters& filters, const Stretch& stretch,
                            const Window& window, std::vector<std::int64_t>& rowids) {
  Filters narrowed = filters;
  if (*stretch.condition != '\0') narrowed.add(stretch.condition);
  const Sorting& sorting = *stretch.sorting;
  const bool bounded = window.skip + window.count <= bounded_sort_rows;
  auto statement = connection.prepare(
      std::string("SELECT g.rowid FROM catalog_games g") + sorting.join + " WHERE " + narrowed.where + " ORDER BY " +
      (window.from_end ? sorting.backward : sorting.forward) + (bounded ? " LIMIT :limit OFFSET :offset" : ""));
  if (!statement) return std::unexpected(statement.error());
  bind_filters(*statement, narrowed);
  if (stretch.place != 0) statement->bind(":place", stretch.place);
  if (bounded) statement->bind(":limit", window.count).bind(":offset", window.skip);
  const std::size_t first = rowids.size();
  for (std::uint64_t seen = bounded ? window.skip : 0; rowids.size() - first < window.count; ++seen) {
    const auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (seen < window.skip) continue;
    const auto rowid = statement->integer(0);
    if (!rowid) return std::unexpected(rowid.error());
    rowids.push_back(*rowid);
  }
  if (window.from_end) std::reverse(rowids.begin() + static_cast<std::ptrdiff_t>(first), rowids.end());
  return {};
}

// The rowids of the page's games in page order: each stretch the page overlaps gives its part. Only the
// sort keys pass through a sort; the games' JSON is read afterwards for the page alone.
Result<std::vector<std::int64_t>> page_rowids(sqlite::Connection& connection, const CatalogQuery& query,
                                              const Filters& filters, const std::vector<Stretch>& stretches) {
  std::uint64_t total = 0;
  for (const Stretch& stretch : stretches) total += stretch.count;
  const std::uint64_t begin = std::min<std::uint64_t>(std::uint64_t{query.page - 1} * query.page_size, total);
  const std::uint64_t end = std::min<std::uint64_t>(begin + query.page_size, total);
  std::vector<std::int64_t> rowids;
  std::uint64_t start = 0;  // the first position of the stretch
  for (const Stretch& stretch : stretches) {
    const std::uint64_t from = std::max(begin, start);
    const std::uint64_t to = std::min(end, start + stretch.count);
    if (from < to) {
      const Window window = window_between(from - start, to - start, stretch.count);
      if (auto done = stretch_rowids(connection, filters, stretch, window, rowids); !done) {
        return std::unexpected(done.error());
      }
    }
    start += stretch.count;
  }
  return rowids;
}

// The page's entries, read in one statement for the listed rowids and put in their order.
Result<std::vector<CatalogEntry>> read_entries(sqlite::Connection& connection,
                                               const std::vector<std::int64_t>& rowids) {
  std::vector<CatalogEntry> items(rowids.size());
  if (rowids.empty()) return items;
  std::string list = "[";
  for (const std::int64_t rowid : rowids) list += (list.size() > 1 ? "," : "") + std::to_string(rowid);
  list += "]";
  auto statement = connection.prepare(
      "SELECT g.metadata_json, g.active, COALESCE(f.favorite,0), i.game_id IS NOT NULL, p.played_at, g.rowid FROM "
      "catalog_games g LEFT JOIN favorites f ON f.game_id=g.id LEFT JOIN installations i ON i.game_id=g.id LEFT "
      "JOIN (SELECT game_id, MAX(started_at) AS played_at FROM play_sessions WHERE purpose='game' GROUP BY game_id) "
      "p ON p.game_id=g.id WHERE g.rowid IN (SELECT value FROM json_each(?1))");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, list);
  std::size_t read = 0;
  while (true) {
    const auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto rowid = statement->integer(5);
    if (!rowid) return std::unexpected(rowid.error());
    auto entry = read_catalog_game_row(*statement);
    if (!entry) return std::unexpected(entry.error());
    const auto at = std::find(rowids.begin(), rowids.end(), *rowid) - rowids.begin();
    items[static_cast<std::size_t>(at)] = std::move(*entry);
    ++read;
  }
  // Every rowid came from the same read transaction: a missing one is a damaged file.
  if (read != rowids.size()) return database_failure();
  return items;
}

}  // namespace

Result<void> validate_catalog_query(const CatalogQuery& query) {
  const bool valid = query.page >= 1 && query.page <= max_page && query.page_size >= 1 &&
                     query.page_size <= max_page_size &&
                     (!query.query || icu::UnicodeString::fromUTF8(*query.query).countChar32() <= max_query_length) &&
                     (!query.console_slug || emulator::find_profile(*query.console_slug).has_value());
  if (!valid) return fail(codes::INVALID_QUERY, "Confira os filtros e tente novamente.");
  return {};
}

std::string search_like_pattern(std::string_view text) {
  std::string pattern = "%";
  for (const char c : normalize_search_text(text)) {
    if (c == '!' || c == '%' || c == '_') pattern += '!';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

Result<CatalogPage> query_catalog(const LibraryStore& store, const CatalogQuery& query) {
  if (auto valid = validate_catalog_query(query); !valid) return std::unexpected(valid.error());
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // One read transaction, so that the count and the page agree even while a catalog apply commits.
  auto transaction = sqlite::Transaction::begin_deferred(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  // Only a query without a family filter can leave the console table out.
  const auto consoles_known = query.family ? Result<bool>(false) : every_console_known(*connection);
  if (!consoles_known) return std::unexpected(consoles_known.error());
  const Filters filters = filters_of(query, *consoles_known);
  Totals totals;
  std::vector<Stretch> stretches;
  const SortOrder sort = query.sort.value_or(SortOrder::nameAsc);
  if (sort == SortOrder::console) {
    auto by_console = console_stretches(*connection, filters, totals);
    if (!by_console) return std::unexpected(by_console.error());
    stretches = std::move(*by_console);
  } else {
    const auto counted = count_visible(*connection, query, *consoles_known);
    if (!counted) return std::unexpected(counted.error());
    totals = *counted;
    if (sort == SortOrder::recentlyPlayed || sort == SortOrder::recentlyInstalled) {
      auto recent = recent_stretches(*connection, filters, sort, totals.total);
      if (!recent) return std::unexpected(recent.error());
      stretches = std::move(*recent);
    } else {
      stretches.push_back({"", 0, &sortings[static_cast<std::size_t>(sort)], totals.total});
    }
  }
  const auto rowids = page_rowids(*connection, query, filters, stretches);
  if (!rowids) return std::unexpected(rowids.error());
  auto items = read_entries(*connection, *rowids);
  if (!items) return std::unexpected(items.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return CatalogPage{ByteTotal(totals.bytes), std::move(*items), totals.total, query.page, query.page_size};
}

Result<void> set_favorite(const LibraryStore& store, std::string_view game_id, bool favorite) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "INSERT INTO favorites(game_id,favorite) SELECT id,?2 FROM catalog_games WHERE id=?1 ON CONFLICT(game_id) "
      "DO UPDATE SET favorite=excluded.favorite");
  if (!statement) return std::unexpected(statement.error());
  if (auto done = statement->bind(1, game_id).bind(2, favorite).run(); !done) return done;
  if (connection->changes() == 0) return game_not_found();
  return {};
}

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
  if (!*row) return game_not_found();
  return read_catalog_game_row(*statement);
}

}  // namespace launcher::store
