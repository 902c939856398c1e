/*
 * Holds the catalog's consoles, games, snapshots, queries and answers as plain structs, each with
 * a describe() that ties its members to JSON names. json::read and json::write reach these through
 * Codec, and a nested value goes through its own describe(): a snapshot reads its vector of games
 * one CatalogGame at a time. The json::record descriptions here are closed, so one undeclared or
 * repeated member in a single game refuses the whole snapshot. The structs check nothing
 * themselves; limits come from the member types and from json::counted.
 */
#pragma once
// The catalog as the catalog API serves it and the library keeps it, the front end's catalog query,
// and the catalog answers sent back.
//
// The body of "/api/catalog" reads with json::read<CatalogSnapshot>; a stored console or game text
// reads with json::read<ConsoleDefinition> / json::read<CatalogGame> and is written with json::write.
// Counts and sizes above `max_count` refuse the read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/records/fields.hpp"

namespace launcher {

enum class Family : std::uint8_t { nintendo, playstation };
enum class SourceStatus : std::uint8_t { candidate, manual, missing, review };
enum class Compatibility : std::uint8_t { untested, verified, experimental, unsupported };

// This text is also stored, so the description has to keep reading what was written before. A new
// member that is neither optional nor given a default would refuse every older stored text, and a
// renamed one would be refused as undeclared.
struct ConsoleDefinition {
  std::string slug;
  std::string name;
  Family family = Family::nintendo;
  // The type sets the range: 255 reads, while 256 or -1 refuses the read.
  std::uint8_t block = 0;
  std::string emulator;
  std::uint64_t expected_with_url = 0;

  friend bool operator==(const ConsoleDefinition&, const ConsoleDefinition&) = default;
};

struct CatalogGame {
  std::string id;
  std::string name;
  std::string search_key;
  std::string console_slug;
  std::optional<std::uint64_t> reported_size_bytes;
  // None is written as null, and both null and a missing member read back as none.
  std::optional<std::string> cover_url;
  bool has_source_url = false;
  // The initial values here serve only games built in code. The status members are required in
  // JSON, so a missing one refuses the read and does not fall back to them.
  SourceStatus source_status = SourceStatus::missing;
  Compatibility compatibility = Compatibility::untested;
  bool active = false;

  friend bool operator==(const CatalogGame&, const CatalogGame&) = default;
};

// The two vectors compare in order, so the same games in another sequence make an unequal
// snapshot.
struct CatalogSnapshot {
  std::uint32_t schema_version = 0;
  std::string revision;
  // Read independently of `games`: a text with gameCount 3 and two games still reads, so agreement
  // between them is for the caller to check.
  std::uint64_t game_count = 0;
  std::vector<ConsoleDefinition> consoles;
  std::vector<CatalogGame> games;

  friend bool operator==(const CatalogSnapshot&, const CatalogSnapshot&) = default;
};

enum class SortOrder : std::uint8_t {
  nameAsc,
  nameDesc,
  sizeDesc,
  sizeAsc,
  console,
  recentlyPlayed,
  recentlyInstalled
};
enum class SizeFilter : std::uint8_t { small, medium, large, huge };
enum class InstallationFilter : std::uint8_t { installed, available };

// Argument "query" of "catalog_query"; only read. Ranges and the console slug are the query's to judge.
struct CatalogQuery {
  std::optional<std::string> query;
  std::optional<Family> family;
  std::optional<std::string> console_slug;
  // A missing member and an explicit null both read as none, which stays distinct from false.
  std::optional<bool> favorites_only;
  std::optional<bool> installed_only;
  std::optional<InstallationFilter> installation;
  std::optional<SizeFilter> size;
  std::optional<SortOrder> sort;
  // Required together with the page size: leaving either out refuses the query, and the 0 is not
  // used as a fallback.
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;

  friend bool operator==(const CatalogQuery&, const CatalogQuery&) = default;
};

// The answers below are only written.

// The game's ten members, then the library's own.
struct CatalogEntry {
  CatalogGame game;
  bool favorite = false;
  bool installed = false;
  std::optional<std::string> last_played_at;  // as stored: a supervisor's or an older row's text is kept
};

// The console's six members, then the counts of its active games.
struct ConsoleSummary {
  ConsoleDefinition console;
  std::uint64_t total = 0;
  std::uint64_t with_source_url = 0;
};

struct CatalogState {
  std::optional<std::string> revision;
  std::optional<std::string> synced_at;  // as stored
  std::uint64_t total = 0;
  std::uint64_t with_source_url = 0;
};

struct SyncResult {
  bool changed = false;
  CatalogState state;
};

struct CatalogPage {
  ByteTotal total_bytes;  // reported sizes of every matching game; a game without one adds 0
  std::vector<CatalogEntry> items;
  std::uint64_t total = 0;
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;
};

// The number in each return type is the length of the table behind it and has to change with the
// enum: an eighth SortOrder needs 8 here and its own entry. An enumerator without an entry makes
// Enumeration::write fail the whole output, not just that member.
auto describe(json::Tag<Family>) -> json::Enumeration<Family, 2>;
auto describe(json::Tag<SourceStatus>) -> json::Enumeration<SourceStatus, 4>;
auto describe(json::Tag<Compatibility>) -> json::Enumeration<Compatibility, 4>;
auto describe(json::Tag<SortOrder>) -> json::Enumeration<SortOrder, 7>;
auto describe(json::Tag<SizeFilter>) -> json::Enumeration<SizeFilter, 4>;
auto describe(json::Tag<InstallationFilter>) -> json::Enumeration<InstallationFilter, 2>;

inline auto describe(json::Tag<ConsoleDefinition>) {
  using C = ConsoleDefinition;
  return json::record<C>(json::closed, json::field("slug", &C::slug), json::field("name", &C::name),
                         json::field("family", &C::family), json::field("block", &C::block),
                         json::field("emulator", &C::emulator),
                         json::counted(json::field("expectedWithUrl", &C::expected_with_url)));
}

// The order of the fields is the order written and also the order expected by the array form, so
// moving one changes both.
inline auto describe(json::Tag<CatalogGame>) {
  using G = CatalogGame;
  return json::record<G>(json::closed, json::field("id", &G::id), json::field("name", &G::name),
                         json::field("searchKey", &G::search_key), json::field("consoleSlug", &G::console_slug),
                         json::counted(json::field("reportedSizeBytes", &G::reported_size_bytes)),
                         json::field("coverUrl", &G::cover_url), json::field("hasSourceUrl", &G::has_source_url),
                         json::field("sourceStatus", &G::source_status),
                         json::field("compatibility", &G::compatibility), json::field("active", &G::active));
}

inline auto describe(json::Tag<CatalogSnapshot>) {
  using S = CatalogSnapshot;
  return json::record<S>(json::closed, json::field("schemaVersion", &S::schema_version),
                         json::field("revision", &S::revision), json::counted(json::field("gameCount", &S::game_count)),
                         json::field("consoles", &S::consoles), json::field("games", &S::games));
}

inline auto describe(json::Tag<CatalogQuery>) {
  using Q = CatalogQuery;
  // The array form needs all ten values, with null for an absent filter:
  // [null,null,null,null,null,null,null,null,0,50] reads as page 0 with a page size of 50 and no
  // filters.
  return json::record<Q>(json::closed, json::field("query", &Q::query), json::field("family", &Q::family),
                         json::field("consoleSlug", &Q::console_slug), json::field("favoritesOnly", &Q::favorites_only),
                         json::field("installedOnly", &Q::installed_only),
                         json::field("installation", &Q::installation), json::field("size", &Q::size),
                         json::field("sort", &Q::sort), json::field("page", &Q::page),
                         json::field("pageSize", &Q::page_size));
}

inline auto describe(json::Tag<CatalogEntry>) {
  using E = CatalogEntry;
  return json::flattened(&E::game, json::field("favorite", &E::favorite), json::field("installed", &E::installed),
                         json::field("lastPlayedAt", &E::last_played_at));
}

inline auto describe(json::Tag<ConsoleSummary>) {
  using S = ConsoleSummary;
  // These names share one object with the console's own members, so they have to differ from all
  // of those.
  return json::flattened(&S::console, json::field("total", &S::total),
                         json::field("withSourceUrl", &S::with_source_url));
}

inline auto describe(json::Tag<CatalogState>) {
  using S = CatalogState;
  // All four members are written even when empty: a default state gives
  // {"revision":null,"syncedAt":null,"total":0,"withSourceUrl":0}.
  return json::record<S>(json::closed, json::field("revision", &S::revision), json::field("syncedAt", &S::synced_at),
                         json::field("total", &S::total), json::field("withSourceUrl", &S::with_source_url));
}

inline auto describe(json::Tag<SyncResult>) {
  // The state is written whatever `changed` holds, so a reply with false still carries it in full.
  return json::record<SyncResult>(json::closed, json::field("changed", &SyncResult::changed),
                                  json::field("state", &SyncResult::state));
}

inline auto describe(json::Tag<CatalogPage>) {
  using P = CatalogPage;
  // Items keep their vector order and an empty page writes []. Text that is not valid UTF-8 in one
  // entry fails the write of the whole page.
  return json::record<P>(json::closed, json::field("totalBytes", &P::total_bytes), json::field("items", &P::items),
                         json::field("total", &P::total), json::field("page", &P::page),
                         json::field("pageSize", &P::page_size));
}

}  // namespace launcher
