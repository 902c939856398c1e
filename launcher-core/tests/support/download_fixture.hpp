#pragma once
// A library with three catalog games (two active, one withdrawn) and install manifests for them, for the
// tests of the download queue and its events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/download_store.hpp"
#include "support/store_fixture.hpp"

namespace launcher::download_fixture {

using store_fixture::sql;
using Rows = std::vector<std::string>;

inline const std::string game_a = store_fixture::game(1, "Alpha").id;
inline const std::string game_b = store_fixture::game(2, "Beta").id;
inline const std::string game_withdrawn = store_fixture::game(3, "Gamma").id;

struct ArtifactSpec {
  std::string id;
  std::optional<std::uint64_t> size;
};

// A valid manifest of raw artifacts, each file named after its id; `revision_digit` tells versions apart.
inline InstallManifest manifest(const std::string& game_id, std::vector<ArtifactSpec> artifacts = {{"disc", 100}},
                                char revision_digit = 'a', const std::string& console = "snes") {
  InstallManifest m{
      1, game_id, console, store_fixture::revision(revision_digit), {}, artifacts.front().id + ".bin", 1024 * 1024};
  for (const auto& a : artifacts) {
    m.artifacts.push_back(
        {a.id, "https://cdn.example/" + a.id, a.id + ".bin", ArchiveFormat::raw, a.size, std::nullopt});
  }
  return m;
}

class Library {
 public:
  Library() {
    store_ = temp_.opened();
    auto games = store_fixture::snapshot({store_fixture::game(1, "Alpha"), store_fixture::game(2, "Beta"),
                                          store_fixture::game(3, "Gamma", "snes", std::nullopt, false)});
    EXPECT_TRUE(store::apply_catalog_snapshot(store_, games, "2026-01-01T00:00:00Z"));
  }

  const LibraryStore& store() const { return store_; }
  const std::filesystem::path& root() const { return temp_.root(); }
  const store_fixture::TempLibrary& temp() const { return temp_; }

  Rows sql(const std::string& text) const { return store_fixture::sql(store_.path, text); }

  DownloadJob enqueue(const InstallManifest& m) const {
    auto job = download_store::enqueue_download_in_transaction(store_, m);
    EXPECT_TRUE(job) << (job ? "" : job.error().display());
    return job.value_or(DownloadJob{});
  }

  // Puts a job in any status directly, with a reason when it is "error".
  void force_status(const std::string& job_id, const std::string& status) const {
    const std::string error = status == "error" ? "'{\"code\":\"DOWNLOAD_CONNECTION\",\"message\":\"Caiu.\"}'" : "NULL";
    sql("UPDATE download_jobs SET status='" + status + "',error_json=" + error + " WHERE id='" + job_id + "'");
  }

  std::string status_of(const std::string& job_id) const {
    return sql("SELECT status||'|'||COALESCE(error_json,'NULL') FROM download_jobs WHERE id='" + job_id + "'").at(0);
  }

 private:
  store_fixture::TempLibrary temp_;
  LibraryStore store_;
};

}  // namespace launcher::download_fixture
