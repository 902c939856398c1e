#pragma once
// The library database "library.sqlite": how every subsystem connects to it, its schema and
// migrations, the stored catalog with its snapshot check, and the catalog queries of the front end.
//
// Operations named load_, list_, read_ (with a LibraryStore) and the writing ones open a connection of
// their own for one statement or one transaction; those given a connection work inside the caller's
// transaction. All of them block: callers run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/records/catalog.hpp"
#include "catalog/sqlite.hpp"

namespace launcher {

// Names the library file and nothing else: it holds no connection, so copies are free to share.
struct LibraryStore {
  std::filesystem::path path;
};

namespace store {

// How a connection's commits reach the disk. `full` syncs the log at every commit. `normal` may lose the
// last commits to a power cut (never to a crash of the program alone); it is for records whose loss only
// understates what is on disk, such as the progress of a file that was forced to disk first.
enum class Durability { full, normal };

// A new connection to the library: busy timeout 5 s, foreign keys on, 16 cached statements. It
// neither creates the folder nor migrates.
Result<sqlite::Connection> open_store_connection(const LibraryStore& store, Durability durability = Durability::full);

// Creates the folder, switches the file to write-ahead logging and migrates it to the current schema in
// one immediate transaction. A file of a newer schema is "DATABASE_VERSION" and left untouched. The
// process then keeps one idle connection to the last library opened, so that the connection a call
// closes is never the last one: closing the last one checkpoints the log, which no call should pay for.
Result<LibraryStore> open_library_store(const std::filesystem::path& path);

// Closes the idle connection, at an orderly exit: when it is the last one, its close moves the log into
// the library file, so that the file alone holds the library.
void close_idle_connection();

// Catalog: snapshot check and apply, state, consoles.

// NFD, marks dropped, full lower case, White_Space trimmed at both ends: the form of every search key.
std::string normalize_search_text(std::string_view text);

// Checks the snapshot and replaces the stored catalog with it in one transaction. Games it no longer
// holds stay, inactive, so that what refers to them keeps its game.
Result<CatalogState> apply_catalog_snapshot(const LibraryStore& store, const CatalogSnapshot& snapshot,
                                            std::string_view synced_at);

Result<CatalogState> load_catalog_state(const LibraryStore& store);
Result<std::vector<ConsoleSummary>> list_consoles(const LibraryStore& store);

// Catalog query, favourites and game detail.

Result<CatalogPage> query_catalog(const LibraryStore& store, const CatalogQuery& query);
Result<void> set_favorite(const LibraryStore& store, std::string_view game_id, bool favorite);
Result<CatalogEntry> read_game_detail(const LibraryStore& store, std::string_view game_id);

}  // namespace store
}  // namespace launcher
