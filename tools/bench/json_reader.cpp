// Reads a 32 MiB catalog-shaped document through the strict record reader and through
// nlohmann::json::parse, and prints the min and median time of several runs of each and the ratio of the
// medians. The same is done for the games one at a time, as the store reads its stored game texts row by
// row, and for a catalog of 100,000 games. Beside each, the reader's peak memory above the text it reads;
// also for three hostile texts of 32 MiB that the reader refuses or that carry nothing the record uses.
// The peak RSS at the end counts from the last of these memory figures on, which the reset before each
// one clears: it covers the timed reads of the 32 MiB document and of its games.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/records/catalog.hpp"
#include "bench_setup.hpp"

namespace bench {

namespace json = launcher::json;

// The resident-set high-water mark in KiB, reset by `reset_peak` to the present size.
long resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `f` once and returns the growth of the peak resident set over the size before it, in MiB.
template <class F>
double peak_growth_mib(F&& f) {
  ::malloc_trim(0);  // memory freed earlier would otherwise be reused unseen
  reset_peak();
  const long before = resident_kib("VmRSS:");
  f();
  return static_cast<double>(resident_kib("VmHWM:") - before) / 1024;
}

std::string make_document(std::size_t target_bytes, std::size_t max_games = SIZE_MAX) {
  launcher::CatalogSnapshot snapshot{1, "2026-12-17T10:00:00+00:00", 0, {}, {}};
  for (int c = 0; c < 20; ++c) {
    snapshot.consoles.push_back({"console-" + std::to_string(c), "Console Número " + std::to_string(c),
                                 static_cast<launcher::Family>(c % 2), static_cast<std::uint8_t>(c),
                                 "emulator-" + std::to_string(c), 1000});
  }
  std::size_t written = 0;
  for (std::uint64_t i = 0; written < target_bytes && i < max_games; ++i) {
    launcher::CatalogGame g{
        "game-" + std::to_string(i),
        "Aventura \"Épica\" nº " + std::to_string(i),
        "aventura epica n " + std::to_string(i),
        "console-" + std::to_string(i % 20),
        i % 3 == 0 ? std::nullopt : std::optional<std::uint64_t>(i * 7919),
        i % 2 == 0 ? std::optional<std::string>("https://covers.example/" + std::to_string(i) + ".png") : std::nullopt,
        i % 5 != 0,
        static_cast<launcher::SourceStatus>(i % 4),
        static_cast<launcher::Compatibility>(i % 4),
        true};
    written += json::write(g).value().size() + 1;
    snapshot.games.push_back(std::move(g));
  }
  snapshot.game_count = snapshot.games.size();
  return json::write(snapshot).value();
}

constexpr int runs = 5;

// The min and median of several timed runs of `f`.
template <class F>
Spread timed_runs(F&& f) {
  return spread_of_runs(runs, [&] {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
}

// Times the strict reader and the reference on the same work and prints both and their ratio.
template <class Strict, class Reference>
void compare(Strict&& strict, Reference&& reference) {
  const Spread ours = timed_runs(strict);
  const Spread theirs = timed_runs(reference);
  print_spread("strict record reader", ours);
  print_spread("nlohmann::json::parse", theirs);
  print_ratio("nlohmann::json::parse", ours, theirs);
}

// Reads `text` as a catalog and prints the outcome with the peak growth beside the text's size.
void report_hostile(const char* name, const std::string& text) {
  bool accepted = false;
  const double growth =
      peak_growth_mib([&] { accepted = launcher::json::read<launcher::CatalogSnapshot>(text).has_value(); });
  std::printf("%-34s %6.1f MiB text, %s, peak above the text %7.1f MiB (%.2f times the text)\n", name,
              static_cast<double>(text.size()) / (1 << 20), accepted ? "read" : "refused", growth,
              growth / (static_cast<double>(text.size()) / (1 << 20)));
}

void hostile_texts() {
  constexpr std::size_t size = 32u << 20;
  report_hostile("32 MiB of \"[\"", std::string(size, '['));
  std::string nested(size / 2, '[');
  nested.append(size / 2, ']');
  report_hostile("16 million levels of nesting", nested);
  std::string zeros = "[0";
  while (zeros.size() < size - 2) zeros += ",0";
  zeros += ']';
  report_hostile("an array of zeros", zeros);
  // Skipped members are exempt from the depth rule: an unknown member holding the nesting.
  report_hostile("nesting inside an unknown member", "{\"x\":" + nested + "}");
}

}  // namespace bench

int main() {
  const std::string catalog = bench::make_document(SIZE_MAX, 100'000);
  std::size_t catalog_games = 0;
  const auto read_catalog = [&] {
    catalog_games = launcher::json::read<launcher::CatalogSnapshot>(catalog).value().games.size();
  };
  const double catalog_growth = bench::peak_growth_mib(read_catalog);
  std::printf("catalog of %zu games, %.1f MiB, %d runs each; peak above the text %.1f MiB\n", catalog_games,
              static_cast<double>(catalog.size()) / (1 << 20), bench::runs, catalog_growth);
  bench::compare(read_catalog, [&] { catalog_games = nlohmann::json::parse(catalog)["games"].size(); });
  bench::hostile_texts();

  const std::string document = bench::make_document(32u << 20);
  const auto snapshot = launcher::json::read<launcher::CatalogSnapshot>(document).value();
  std::vector<std::string> rows;
  for (const auto& game : snapshot.games) {
    rows.push_back(launcher::json::write(game).value());
  }
  std::printf(
      "document: %.1f MiB, %zu games, %d runs each; peak above the text %.1f MiB\n",
      static_cast<double>(document.size()) / (1 << 20), snapshot.games.size(), bench::runs,
      bench::peak_growth_mib([&] { static_cast<void>(launcher::json::read<launcher::CatalogSnapshot>(document)); }));
  std::size_t games = 0;
  std::size_t elements = 0;
  bench::compare([&] { games = launcher::json::read<launcher::CatalogSnapshot>(document).value().games.size(); },
                 [&] { elements = nlohmann::json::parse(document)["games"].size(); });
  if (games != elements) {
    std::fprintf(stderr, "the two readers disagree: %zu and %zu games\n", games, elements);
    return 1;
  }

  std::size_t strict_active = 0;
  std::size_t reference_active = 0;
  std::printf("the same games one text at a time:\n");
  bench::compare(
      [&] {
        for (const auto& row : rows) {
          strict_active += launcher::json::read<launcher::CatalogGame>(row).value().active ? 1 : 0;
        }
      },
      [&] {
        for (const auto& row : rows) reference_active += nlohmann::json::parse(row)["active"].get<bool>() ? 1 : 0;
      });
  // Every game of the document is active.
  if (strict_active != bench::runs * rows.size() || reference_active != strict_active) {
    std::fprintf(stderr, "the two readers disagree on the single games\n");
    return 1;
  }
  bench::print_peak_rss();
  return 0;
}
