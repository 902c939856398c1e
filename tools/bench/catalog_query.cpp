// Applies a synthetic catalog of 100,000 games over the twenty consoles, then runs every sort order
// and every filter of the catalog query, text search included, as the front end does on each
// keystroke, and the console list and catalog state of the sidebar. Prints each call's min, median and
// 99th percentile, each median as a ratio to one plain full scan of the games table timed in the same
// run (below 1 is faster than the scan), the apply's time (first apply and re-applies) and the peak RSS.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/console_profiles.hpp"
#include "bench_setup.hpp"
#include "catalog/store.hpp"

namespace {

using namespace launcher;
using Clock = std::chrono::steady_clock;

// The page queries below depend on this number: about 98 in 100 games are active, so roughly
// 98,000 games fill 980 pages of 100.
constexpr int game_count = 100'000;
// An odd count gives a true middle run. With 21 runs the median is sorted index 10, and the 99th
// percentile is index 21 * 99 / 100 = 20, which is the slowest run.
constexpr int runs = 21;

// The searches rely on these words: "mar" occurs only in "mario", and no word contains "zzz".
// Accents and capitals give the search normalization something to do.
const char* const words[] = {"super",     "mario",  "zelda", "pokémon", "final",   "fantasy", "dragon", "quest",
                             "metroid",   "kirby",  "sonic", "street",  "fighter", "mega",    "man",    "castlevania",
                             "ninja",     "gaiden", "star",  "fox",     "racing",  "world",   "legend", "island",
                             "ÇAVALEIRO", "ÉPICO",  "turbo", "tennis",  "golf",    "soccer",  "kart",   "party"};

CatalogSnapshot synthetic_snapshot() {
  // A fixed seed gives the same catalog on each run, so timings can be compared. Adding, removing
  // or reordering a draw changes the games generated after it.
  std::mt19937_64 random(42);
  CatalogSnapshot snapshot{1, std::string(64, 'c'), game_count, {}, {}};
  for (const auto& profile : emulator::builtin_profiles()) {
    const bool playstation = profile.console_slug.starts_with("ps");
    snapshot.consoles.push_back({profile.console_slug, "Console " + profile.console_slug,
                                 playstation ? Family::playstation : Family::nintendo, 1, "emu", 0});
  }
  for (int n = 0; n < game_count; ++n) {
    std::string name;
    // Two to four words, drawn with repeats; the game's number at the end keeps names distinct.
    for (int w = 0, count = 2 + static_cast<int>(random() % 3); w < count; ++w) {
      name += std::string(w ? " " : "") + words[random() % std::size(words)];
    }
    name += " " + std::to_string(n);
    char id[40];
    // The text is 36 characters and its terminator, which fits in 40. The last group is `n` padded
    // to 12 digits, so ids are unique even when the random first group repeats.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(random()), n);
    CatalogGame game;
    game.id = id;
    game.name = name;
    // The key goes through the store's own normalization rather than a copy of its rules here.
    game.search_key = store::normalize_search_text(name);
    // Games are dealt out in turn, so with twenty consoles each one gets 5,000.
    game.console_slug = snapshot.consoles[static_cast<std::size_t>(n) % snapshot.consoles.size()].slug;
    // About one game in ten has no size, so size orders and filters also meet missing values. The
    // others range from 1 byte to 32 GiB; adding 1 rules out a size of zero.
    if (random() % 10 != 0) game.reported_size_bytes = 1 + random() % (std::uint64_t{32} << 30);
    game.cover_url = "https://covers.example/" + std::to_string(n) + ".png";
    game.has_source_url = random() % 2 == 0;
    game.source_status = game.has_source_url ? SourceStatus::candidate : SourceStatus::missing;
    game.active = random() % 50 != 0;
    snapshot.games.push_back(std::move(game));
  }
  return snapshot;
}

// A library as a user has it: some favourites, installations and play sessions, in one transaction.
bool add_user_rows(const LibraryStore& store, const CatalogSnapshot& snapshot) {
  auto connection = store::open_store_connection(store);
  // One transaction spares a commit for each row. A failure returns before the COMMIT, and SQLite
  // rolls back an open transaction when its connection closes.
  if (!connection || !connection->execute("BEGIN")) return false;
  // The steps 97 and 251 give 1,031 favourites and 399 installations. Neither shares a factor with
  // twenty, so the rows spread over all the consoles instead of falling on a few.
  for (std::size_t n = 0; n < snapshot.games.size(); n += 97) {
    auto favorite = connection->prepare("INSERT INTO favorites VALUES (?1, 1)");
    if (!favorite || !favorite->bind(1, snapshot.games[n].id).run()) return false;
  }
  for (std::size_t n = 0; n < snapshot.games.size(); n += 251) {
    const std::string& id = snapshot.games[n].id;
    // The seconds run from 10 to 59, always two digits, so the times are valid and sort correctly
    // as text: n = 251 gives 10 + 1 = 11. Several rows share a time, so the recent orders also
    // meet ties.
    const std::string time = "2026-01-01T00:00:" + std::to_string(10 + n % 50) + "+00:00";
    auto installation = connection->prepare("INSERT INTO installations VALUES (?1, 'r', '{}', 'p', '[]', ?2)");
    auto session = connection->prepare(
        "INSERT INTO play_sessions(id, game_id, profile_id, started_at, ended_at) VALUES (?3, ?1, 'x', ?2, ?2)");
    if (!installation || !session || !installation->bind(1, id).bind(2, time).run() ||
        !session->bind(1, id).bind(2, time).bind(3, "s" + std::to_string(n)).run()) {
      return false;
    }
  }
  return connection->execute("COMMIT").has_value();
}

struct Timing {
  double min_ms;
  double median_ms;
  double p99_ms;
};

// There is no warm-up: the first, possibly cold, run counts and can show up as the 99th
// percentile. A failed call ends the program, since its time would say nothing about the query.
Timing measure(const std::function<bool()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!work()) {
      std::fprintf(stderr, "a measured call failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// The reference: every row of the games table read once, by a statement that sorts nothing.
bool full_scan(const LibraryStore& store) {
  // Opening the connection is part of the measured time.
  auto connection = store::open_store_connection(store);
  if (!connection) return false;
  // Summing the length of a column makes SQLite visit the row's content; a bare COUNT(*) could be
  // answered from an index alone.
  auto scan = connection->prepare("SELECT COUNT(*), SUM(length(metadata_json)) FROM catalog_games");
  return scan && scan->step().value_or(false);
}

struct NamedQuery {
  std::string name;
  CatalogQuery query;
};

std::vector<NamedQuery> queries() {
  // Each query starts from the first page of 60 and changes only what its name says, so a
  // difference in time points to that change.
  const auto base = [] {
    CatalogQuery q;
    q.page = 1;
    q.page_size = 60;
    return q;
  };
  std::vector<NamedQuery> out;
  const std::pair<const char*, SortOrder> sorts[] = {{"name-asc", SortOrder::nameAsc},
                                                     {"name-desc", SortOrder::nameDesc},
                                                     {"size-desc", SortOrder::sizeDesc},
                                                     {"size-asc", SortOrder::sizeAsc},
                                                     {"console", SortOrder::console},
                                                     {"recently-played", SortOrder::recentlyPlayed},
                                                     {"recently-installed", SortOrder::recentlyInstalled}};
  for (const auto& [name, sort] : sorts) {
    auto q = base();
    q.sort = sort;
    out.push_back({std::string("sort ") + name, q});
  }
  const auto with = [&](const char* name, auto change) {
    auto q = base();
    change(q);
    out.push_back({name, q});
  };
  with("search \"mar\" (common)", [](CatalogQuery& q) { q.query = "mar"; });
  // Typed with a capital and an accent, as a user might, so the match depends on the query being
  // normalized like the stored keys.
  with("search \"Pokémon kart\" (rare)", [](CatalogQuery& q) { q.query = "Pokémon kart"; });
  with("search \"zzz\" (none)", [](CatalogQuery& q) { q.query = "zzz"; });
  // A one-letter search matches a large share of the games, which leaves many rows to put in size
  // order.
  with("search \"a\" sorted by size", [](CatalogQuery& q) {
    q.query = "a";
    q.sort = SortOrder::sizeDesc;
  });
  with("console snes", [](CatalogQuery& q) { q.console_slug = "snes"; });
  with("console snes + search", [](CatalogQuery& q) {
    q.console_slug = "snes";
    q.query = "dragon";
  });
  with("family playstation", [](CatalogQuery& q) { q.family = Family::playstation; });
  with("favourites only", [](CatalogQuery& q) { q.favorites_only = true; });
  with("installed only", [](CatalogQuery& q) { q.installed_only = true; });
  with("installation available", [](CatalogQuery& q) { q.installation = InstallationFilter::available; });
  with("size small", [](CatalogQuery& q) { q.size = SizeFilter::small; });
  with("size medium", [](CatalogQuery& q) { q.size = SizeFilter::medium; });
  with("size large", [](CatalogQuery& q) { q.size = SizeFilter::large; });
  with("size huge", [](CatalogQuery& q) { q.size = SizeFilter::huge; });
  // The four page queries show what skipping rows costs: page 25 starts after 2,400 rows, page 490
  // after 48,900, page 980 after 97,900 and page 1000 after 99,900.
  with("page 25 of 100 (early)", [](CatalogQuery& q) {
    q.page = 25;
    q.page_size = 100;
  });
  with("page 490 of 100 (middle)", [](CatalogQuery& q) {
    q.page = 490;
    q.page_size = 100;
  });
  with("page 980 of 100 (last)", [](CatalogQuery& q) {
    q.page = 980;
    q.page_size = 100;
  });
  with("page 1000 of 100 (past the end)", [](CatalogQuery& q) {
    q.page = 1000;
    q.page_size = 100;
  });
  return out;
}

}  // namespace

int main() {
  std::string folder = (std::filesystem::temp_directory_path() / "catalog-query-bench-XXXXXX").string();
  // `mkdtemp` writes the chosen name over the X's in place, so `folder` holds the real path from
  // here on.
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const auto store = store::open_library_store(std::filesystem::path(folder) / "library.sqlite");
  if (!store) return 1;

  const auto snapshot = synthetic_snapshot();
  const auto apply = [&] {
    const auto start = Clock::now();
    if (!store::apply_catalog_snapshot(*store, snapshot, "2026-03-01T12:00:00Z")) {
      std::fprintf(stderr, "the synthetic catalog was not stored\n");
      std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const double first_apply = apply();
  // The first apply filled an empty store; these three put the same snapshot over existing rows.
  // The user's rows are added later, so they play no part in these times.
  const auto reapply = bench::spread_of_runs(3, apply);
  std::printf("apply of %d games over %zu consoles: first %.0f ms; again, min %.0f ms, median %.0f ms\n", game_count,
              snapshot.consoles.size(), first_apply, reapply.min, reapply.median);
  if (!add_user_rows(*store, snapshot)) {
    std::fprintf(stderr, "the favourites, installations and sessions were not stored\n");
    return 1;
  }
  std::error_code ignored;
  std::printf("library file: %.0f MiB\n",
              static_cast<double>(std::filesystem::file_size(store->path, ignored)) / (1 << 20));

  // The scan must be timed before any row is printed, because `row` divides by its median.
  const Timing scan = measure([&] { return full_scan(*store); });
  std::printf("reference, one plain full scan of catalog_games: min %.2f ms, median %.2f ms, p99 %.2f ms\n\n",
              scan.min_ms, scan.median_ms, scan.p99_ms);
  std::printf("%-34s %9s %9s %9s %8s %8s\n", "call", "min", "median", "p99", "matches", "x scan");
  const auto row = [&](const std::string& name, const Timing& t, std::uint64_t total) {
    std::printf("%-34s %6.2f ms %6.2f ms %6.2f ms %8llu %8.2f\n", name.c_str(), t.min_ms, t.median_ms, t.p99_ms,
                static_cast<unsigned long long>(total), t.median_ms / scan.median_ms);
  };
  for (const auto& [name, query] : queries()) {
    // The count is taken from inside the measured call, so no extra query is needed for the
    // "matches" column. Each run overwrites it with the same query's total.
    std::uint64_t total = 0;
    const Timing t = measure([&] {
      const auto page = store::query_catalog(*store, query);
      if (page) total = page->total;
      return page.has_value();
    });
    row(name, t, total);
  }
  // For the two sidebar calls the "matches" column shows the number of consoles and the total of
  // the catalog state.
  std::uint64_t consoles = 0;
  const Timing listing = measure([&] {
    const auto list = store::list_consoles(*store);
    if (list) consoles = list->size();
    return list.has_value();
  });
  row("list_consoles", listing, consoles);
  std::uint64_t active = 0;
  const Timing state = measure([&] {
    const auto loaded = store::load_catalog_state(*store);
    if (loaded) active = loaded->total;
    return loaded.has_value();
  });
  row("load_catalog_state", state, active);
  std::filesystem::remove_all(folder);
  // The peak covers the whole process, including the synthetic snapshot that `main` still holds,
  // not the queries alone.
  bench::print_peak_rss();
  return 0;
}
