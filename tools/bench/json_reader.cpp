// Reads a 32 MiB catalog-shaped document through the strict record reader and through
// nlohmann::json::parse, and prints the time of the first as a ratio to the second. The same is done
// for the games one at a time, as the store reads its stored game texts row by row.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/records/catalog.hpp"

namespace bench {

namespace json = launcher::json;

std::string make_document(std::size_t target_bytes) {
  launcher::CatalogSnapshot snapshot{1, "2026-12-17T10:00:00+00:00", 0, {}, {}};
  for (int c = 0; c < 20; ++c) {
    snapshot.consoles.push_back({"console-" + std::to_string(c), "Console Número " + std::to_string(c),
                                 static_cast<launcher::Family>(c % 2), static_cast<std::uint8_t>(c),
                                 "emulator-" + std::to_string(c), 1000});
  }
  std::size_t written = 0;
  for (std::uint64_t i = 0; written < target_bytes; ++i) {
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

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace bench

int main() {
  const std::string document = bench::make_document(32u << 20);
  std::size_t games = 0;
  const double strict = bench::best_seconds(
      5, [&] { games = launcher::json::read<launcher::CatalogSnapshot>(document).value().games.size(); });
  std::size_t elements = 0;
  const double reference = bench::best_seconds(5, [&] { elements = nlohmann::json::parse(document)["games"].size(); });
  if (games != elements) {
    std::fprintf(stderr, "the two readers disagree: %zu and %zu games\n", games, elements);
    return 1;
  }
  std::vector<std::string> rows;
  const auto snapshot = launcher::json::read<launcher::CatalogSnapshot>(document).value();
  for (const auto& game : snapshot.games) {
    rows.push_back(launcher::json::write(game).value());
  }
  std::size_t active = 0;
  const double strict_rows = bench::best_seconds(5, [&] {
    for (const auto& row : rows) active += launcher::json::read<launcher::CatalogGame>(row).value().active ? 1 : 0;
  });
  const double reference_rows = bench::best_seconds(5, [&] {
    for (const auto& row : rows) active += nlohmann::json::parse(row)["active"].get<bool>() ? 1 : 0;
  });

  if (active != 10 * rows.size()) {
    std::fprintf(stderr, "the two readers disagree on the single games\n");
    return 1;
  }
  std::printf("document: %.1f MiB, %zu games\n", static_cast<double>(document.size()) / (1 << 20), games);
  std::printf("strict record reader: %.1f ms\n", strict * 1e3);
  std::printf("nlohmann::json::parse: %.1f ms\n", reference * 1e3);
  std::printf("ratio (strict / nlohmann): %.2f\n", strict / reference);
  std::printf("the same games one text at a time: %.1f ms against %.1f ms, ratio %.2f\n", strict_rows * 1e3,
              reference_rows * 1e3, strict_rows / reference_rows);
  return 0;
}
