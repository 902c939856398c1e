#pragma once
// A library file in a fresh temporary folder, raw SQL on it (fixtures of older schemas, checks of
// stored rows), another process holding its write lock, and catalog snapshots that pass the snapshot
// check unless a test changes them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/console_profiles.hpp"
#include "catalog/store.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "support/temp_folder.hpp"

namespace launcher::store_fixture {

class TempLibrary {
 public:
  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path file() const { return root() / "data" / "library.sqlite"; }
  LibraryStore store() const { return {file()}; }

  // A library at the current schema.
  LibraryStore opened() const {
    auto store = store::open_library_store(file());
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().display());
    return store.value_or(LibraryStore{});
  }

 private:
  test::TempFolder folder_{"launcher-store"};
};

// Every row of `sql` run on the file with foreign keys on, its columns joined by "|" (NULL as "NULL"),
// waiting for a write lock up to 10 seconds.
// A failing statement adds a test failure unless `may_fail`; the SQLite error text is returned then.
inline std::vector<std::string> sql(const std::filesystem::path& file, const std::string& text, bool may_fail = false) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 10000);  // a running launcher may hold the write lock for a moment
  char* error = nullptr;
  const auto collect = [](void* out, int n, char** values, char**) {
    std::string row;
    for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
    static_cast<std::vector<std::string>*>(out)->push_back(row);
    return 0;
  };
  const std::string statements = "PRAGMA foreign_keys=1;" + text;
  if (sqlite3_exec(db, statements.c_str(), collect, &rows, &error) != SQLITE_OK) {
    if (!may_fail) ADD_FAILURE() << text << ": " << (error ? error : "?");
    rows = {"error: " + std::string(error ? error : "?")};
  }
  sqlite3_free(error);
  sqlite3_close(db);
  return rows;
}

// Another process (the sqlite3 program) that takes the library's write lock, runs `statements` and
// holds the lock until commit().
class LockHolder {
 public:
  LockHolder(const TempLibrary& library, const std::string& statements) {
    os::ProcessCommand command;
    command.program = "sqlite3";
    command.arguments = {"-batch", library.file().string()};
    command.input = os::Stdio::pipe;
    command.output = os::Stdio::pipe;
    auto process = os::Process::spawn(command);
    if (!process) {
      ADD_FAILURE() << "sqlite3: " << process.error().message();
      return;
    }
    process_.emplace(std::move(*process));
    input_ = process_->take_input();
    output_ = process_->take_output();
    send("BEGIN IMMEDIATE;\n" + statements + "\n.print locked\n");
    read_until("locked");
  }

  void commit() {
    send("COMMIT;\n.quit\n");
    if (!process_) return;
    EXPECT_EQ(process_->wait(runtime::StopSignal{}).value(), (os::ExitStatus{0, std::nullopt}));
  }

 private:
  void send(std::string_view text) {
    EXPECT_TRUE(os::write_all(input_.fd(), std::as_bytes(std::span(text)), runtime::StopSignal{}).has_value());
  }

  void read_until(const std::string& marker) {
    std::string seen;
    std::byte buffer[256];
    while (seen.find(marker) == std::string::npos) {
      const auto got = os::read_some(output_.fd(), buffer, runtime::StopSignal{});
      if (!got || *got == 0) {
        ADD_FAILURE() << "the sqlite3 program ended early: " << seen;
        return;
      }
      seen.append(reinterpret_cast<const char*>(buffer), *got);
    }
  }

  std::optional<os::Process> process_;
  managed_path::OpenFile input_;
  managed_path::OpenFile output_;
};

inline std::string revision(char digit) { return std::string(64, digit); }

// The twenty consoles, named after their slug in upper case.
inline std::vector<ConsoleDefinition> consoles() {
  std::vector<ConsoleDefinition> out;
  for (const auto& profile : emulator::builtin_profiles()) {
    const bool playstation = profile.console_slug.starts_with("ps");
    std::string name = profile.console_slug;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back({profile.console_slug, name, playstation ? Family::playstation : Family::nintendo, 1, "emu", 0});
  }
  return out;
}

// Game number `n`: a valid id, its search key made from the name.
inline CatalogGame game(int n, const std::string& name, const std::string& console = "snes",
                        std::optional<std::uint64_t> size = std::nullopt, bool active = true) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return {id,
          name,
          store::normalize_search_text(name),
          console,
          size,
          std::nullopt,
          false,
          SourceStatus::missing,
          Compatibility::untested,
          active};
}

inline CatalogSnapshot snapshot(std::vector<CatalogGame> games, char revision_digit = 'a') {
  return {1, revision(revision_digit), games.size(), consoles(), std::move(games)};
}

}  // namespace launcher::store_fixture
