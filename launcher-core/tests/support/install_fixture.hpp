#pragma once
// A library with a data directory, jobs enqueued and "downloaded" by the test (files written beside
// the records a transfer would make), and small helpers to look at and tamper with what is on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "install/install.hpp"
#include "os/managed_path.hpp"
#include "os/pipe.hpp"
#include "os/process.hpp"
#include "queue/download_events.hpp"
#include "queue/download_store.hpp"
#include "support/download_fixture.hpp"

namespace launcher::install_fixture {

namespace fs = std::filesystem;
using download_fixture::game_a;
using download_fixture::game_b;

template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "" : result.error().code;
}

inline std::string sha256_of(std::string_view text) {
  Sha256 hash;
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return hash.hex_digest();
}

// A folder or file opened as the install module takes them; the test fails when it cannot be opened.
inline managed_path::OpenFile opened_folder(const fs::path& path) {
  auto folder = managed_path::open_folder(path, "", false);
  EXPECT_TRUE(folder) << path;
  return folder ? std::move(*folder) : managed_path::OpenFile();
}
inline managed_path::OpenFile opened_file(const fs::path& path) {
  auto file = managed_path::open_regular_file(path, false);
  EXPECT_TRUE(file) << path;
  return file ? std::move(*file) : managed_path::OpenFile();
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every path under the folder, relative and sorted; none when it does not exist.
inline std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    paths.push_back(fs::relative(it->path(), folder).string());
  }
  std::ranges::sort(paths);
  return paths;
}

struct Artifact {
  std::string id;
  std::string file_name;
  std::string bytes;
  ArchiveFormat format = ArchiveFormat::raw;
  bool manifest_has_size_and_digest = true;
};

inline InstallManifest manifest_of(const std::string& game_id, const std::vector<Artifact>& artifacts,
                                   const std::string& entrypoint, char revision_digit = 'a',
                                   const std::string& console = "snes") {
  InstallManifest m{1, game_id, console, store_fixture::revision(revision_digit), {}, entrypoint, 64 * 1024 * 1024};
  for (const auto& a : artifacts) {
    std::optional<std::uint64_t> size;
    std::optional<std::string> digest;
    if (a.manifest_has_size_and_digest) {
      size = a.bytes.size();
      digest = sha256_of(a.bytes);
    }
    m.artifacts.push_back({a.id, "https://cdn.example/" + a.id, a.file_name, a.format, size, digest});
  }
  return m;
}

inline Artifact rom(const std::string& bytes = "snes cartridge bytes") { return {"rom", "game.sfc", bytes}; }

// A library and its data directory with the helpers of the installation tests.
class InstallLibrary {
 public:
  const LibraryStore& store() const { return library.store(); }
  fs::path data() const { return store().path.parent_path(); }

  // Enqueues the manifest and leaves its job "verifying" with every artifact downloaded and recorded.
  std::string prepare(const InstallManifest& m, const std::vector<Artifact>& artifacts) {
    const std::string job = library.enqueue(m).id;
    library.force_status(job, "downloading");
    for (const auto& a : artifacts) {
      write_file(data() / "downloads" / job / (a.id + ".part"), a.bytes);
      ArtifactProgress progress{a.id, a.bytes.size(), a.bytes.size()};
      progress.sha256 = sha256_of(a.bytes);
      EXPECT_TRUE(download_store::record_artifact_progress(store(), job, progress));
    }
    library.force_status(job, "verifying");
    return job;
  }

  Result<Installation> install(const std::string& job,
                               const download::JobControl& control = download::JobControl::unstoppable()) {
    return install::install_job(store(), data(), job, control, events);
  }

  // A committed installation of `game` made of the artifacts; returns the job id.
  std::string installed(const std::string& game, const std::vector<Artifact>& artifacts = {rom()},
                        const std::string& entrypoint = "game.sfc", char revision_digit = 'a') {
    const std::string job = prepare(manifest_of(game, artifacts, entrypoint, revision_digit), artifacts);
    const auto result = install(job);
    EXPECT_EQ(code_of(result), "");
    return job;
  }

  fs::path folder_of(const std::string& game, const std::string& job) const {
    return data() / "installations" / game / job;
  }

  std::optional<Installation> row_of(const std::string& game) const {
    auto row = install::read_installation(store(), game);
    EXPECT_TRUE(row);
    return row.value_or(std::nullopt);
  }

  Receipt receipt_of(const fs::path& folder) const {
    auto receipt = install::read_receipt(opened_folder(folder));
    EXPECT_EQ(code_of(receipt), "");
    return receipt.value_or(Receipt{});
  }

  // Makes the next commit fail inside the database, as a full disk or a broken file would.
  void break_commits() const {
    library.sql("CREATE TRIGGER refuse_commit BEFORE INSERT ON installations BEGIN SELECT RAISE(FAIL,'no'); END");
  }
  void mend_commits() const { library.sql("DROP TRIGGER refuse_commit"); }

  void clear_job(const std::string& job) const {
    const std::vector<std::string> ids{job};
    ASSERT_TRUE(download_store::remove_download(store(), ids));
  }

  download_fixture::Library library;
  download::EventSender events = download::open_event_channel();
};

class InstallTest : public ::testing::Test, public InstallLibrary {};

// Another process that holds a game's lock file until `release`.
class LockHolderProcess {
 public:
  explicit LockHolderProcess(const fs::path& lock_file) {
    os::ProcessCommand command;
    command.program = "flock";
    command.arguments = {"-n", lock_file.string(), "sh", "-c", "echo locked; cat >/dev/null"};
    command.input = os::Stdio::pipe;
    command.output = os::Stdio::pipe;
    auto process = os::Process::spawn(command);
    if (!process) {
      ADD_FAILURE() << "flock: " << process.error().message();
      return;
    }
    process_.emplace(std::move(*process));
    input_ = process_->take_input();
    auto output = process_->take_output();
    std::byte buffer[16];
    EXPECT_GT(os::read_some(output.fd(), buffer, runtime::StopSignal{}).value_or(0), 0u);
  }

  void release() {
    input_ = managed_path::OpenFile();
    if (process_) {
      EXPECT_TRUE(process_->wait(runtime::StopSignal{}));
    }
  }

 private:
  std::optional<os::Process> process_;
  managed_path::OpenFile input_;
};

}  // namespace launcher::install_fixture
