/*
 * Checks the folder that holds a job's partial files, the removal of those files, and the events
 * that tell receivers about a job. A library fixture supplies a store with a queued job; the calls
 * under test read that store, and the tests then look at the disk or at what a subscribed receiver
 * takes out of the channel. A receiver has to subscribe before an event is published, since an
 * event sent earlier does not reach it. Most failures are compared by their error code alone.
 */
#include "queue/download_events.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/download_fixture.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using download_fixture::game_a;
using download_fixture::Library;
using download_fixture::manifest;
using runtime::Missed;

// Success becomes "ok", so one comparison covers both outcomes and a mismatch prints the code that
// came instead.
std::string code_of(const auto& result) { return result ? std::string("ok") : result.error().code; }

void write_file(const fs::path& path, const std::string& text = "partial") { std::ofstream(path) << text; }

// The next event, or none when nothing was sent.
std::optional<std::variant<DownloadManagerEvent, Missed>> next_event(download::EventReceiver& receiver) {
  // The deadline is the present moment, so this takes what is already waiting and does not block.
  // That is what lets a test assert that nothing was sent.
  auto got = receiver.recv({}, runtime::Clock::now());
  if (!got) return std::nullopt;
  if (auto* missed = std::get_if<Missed>(&*got)) return *missed;
  return std::get<DownloadManagerEvent>(*got);
}

TEST(JobDownloadDir, OnlyCanonicalJobIdsNameAFolder) {
  Library library;
  const fs::path data = library.root() / "app";
  const std::string id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // The call creates the folder as well as naming it, so the directory exists right after it.
  const auto folder = download::job_download_dir(data, id);
  ASSERT_TRUE(folder) << folder.error().display();
  EXPECT_EQ(*folder, data / "downloads" / id);
  EXPECT_TRUE(fs::is_directory(*folder));

  // Upper case, missing hyphens and braces are other spellings of a UUID; refusing them leaves one
  // folder name for each job. The same check keeps "../../etc" and the empty text from becoming
  // part of a path.
  for (const char* refused : {"6BA7B810-9DAD-41D1-80B4-00C04FD430C8", "6ba7b8109dad41d180b400c04fd430c8",
                              "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", "../../etc", ""}) {
    const auto result = download::job_download_dir(data, refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error().code, "INVALID_DOWNLOAD_RESPONSE") << refused;
  }

  // A `downloads` entry that is a link would lead the job's files out of the data folder, so a
  // well-formed id is refused too.
  const fs::path linked = library.root() / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(library.root() / "elsewhere", linked / "downloads");
  EXPECT_EQ(code_of(download::job_download_dir(linked, id)), "UNSAFE_MANAGED_PATH");
}

// Gives each test a queued job with three artifacts and its download folder, still empty. A part
// is named after its artifact, so `one` is kept in `one.part`.
class PartialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    job = library.enqueue(manifest(game_a, {{"one", 1}, {"two", 2}, {"three", 3}}));
    folder = data / "downloads" / job.id;
    fs::create_directories(folder);
  }
  Result<void> remove() const { return download::remove_partial_files(library.store(), data, job.id); }

  Library library;
  fs::path data = library.root() / "app";
  DownloadJob job;
  fs::path folder;
};

// `two.part` is not written: a missing part is no failure, and neither is a missing folder on the
// second call.
TEST_F(PartialFiles, ExistingPartsGoAndTheEmptyFolderWithThem) {
  write_file(folder / "one.part");
  write_file(folder / "three.part");
  ASSERT_TRUE(remove());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(remove()) << "nothing left to remove";
}

TEST_F(PartialFiles, AForeignFileKeepsTheFolder) {
  write_file(folder / "two.part");
  write_file(folder / "notes.txt");
  ASSERT_TRUE(remove());
  EXPECT_FALSE(fs::exists(folder / "two.part"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

// Parts are removed in manifest order: one, two, three. Sorted by id, `three` would come before
// `two` and be gone by the time the link stops the call. Parts already deleted are not brought
// back.
TEST_F(PartialFiles, ALinkStopsTheRemoval) {
  const fs::path outside = library.root() / "outside";
  write_file(outside, "keep");
  write_file(folder / "one.part");
  fs::create_symlink(outside, folder / "two.part");
  write_file(folder / "three.part");
  EXPECT_EQ(code_of(remove()), "UNSAFE_MANAGED_PATH");
  EXPECT_FALSE(fs::exists(folder / "one.part")) << "files before the link are already gone";
  EXPECT_TRUE(fs::is_symlink(folder / "two.part"));
  EXPECT_TRUE(fs::exists(folder / "three.part")) << "nothing after the link is deleted";
  EXPECT_TRUE(fs::exists(outside));

  fs::remove(folder / "two.part");
  fs::create_directory(folder / "two.part");
  EXPECT_EQ(code_of(remove()), "UNSAFE_MANAGED_PATH") << "a folder in a file's place";
}

// An id of the wrong form has a code of its own, distinct from that of a well-formed id with no
// job.
TEST_F(PartialFiles, UnknownOrMalformedJobs) {
  EXPECT_EQ(code_of(download::remove_partial_files(library.store(), data, "6ba7b810-9dad-41d1-80b4-00c04fd430c8")),
            "DOWNLOAD_NOT_FOUND");
  EXPECT_EQ(code_of(download::remove_partial_files(library.store(), data, "../" + job.id)),
            "INVALID_DOWNLOAD_RESPONSE");
}

TEST(DownloadEvents, PublishersSendTheStoredJob) {
  Library library;
  const auto job = library.enqueue(manifest(game_a));
  const auto events = download::open_event_channel();
  auto receiver = events.subscribe();

  ASSERT_TRUE(download::publish_job_state(library.store(), job.id, events));
  ASSERT_TRUE(download::publish_job_progress(library.store(), job.id, events, 4096));
  download::report_restart(events, job.id, "disc", "O servidor trocou o arquivo.");

  // The stored job has no rate; the progress publisher fills it in from its argument. The expected
  // event is therefore the queued job with 4096 set.
  auto with_rate = job;
  with_rate.bytes_per_second = 4096;
  const std::vector<DownloadManagerEvent> expected = {
      DownloadStateChanged{job}, DownloadProgress{with_rate},
      DownloadRestarted{job.id, "disc", "O servidor trocou o arquivo."}};
  for (const auto& event : expected) {
    const auto got = next_event(receiver);
    ASSERT_TRUE(got);
    EXPECT_EQ(json::write(std::get<DownloadManagerEvent>(*got)), json::write(event));
  }
  EXPECT_FALSE(next_event(receiver));

  const std::string missing = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  EXPECT_EQ(code_of(download::publish_job_state(library.store(), missing, events)), "DOWNLOAD_NOT_FOUND");
  EXPECT_EQ(code_of(download::publish_job_progress(library.store(), missing, events, 1)), "DOWNLOAD_NOT_FOUND");
  EXPECT_FALSE(next_event(receiver)) << "a failed read sends nothing";
}

TEST(DownloadEvents, WithoutReceiversEventsAreLostAndLaggardsLearnHowMany) {
  Library library;
  const auto job = library.enqueue(manifest(game_a));
  const auto events = download::open_event_channel();
  EXPECT_TRUE(download::publish_job_state(library.store(), job.id, events)) << "no receiver is no failure";

  auto receiver = events.subscribe();
  // Ids 0 to 599 go into a channel that keeps the newest 512. The receiver first learns that 600 -
  // 512 = 88 events are lost (0 to 87), then reads on from id 88. The state published before it
  // subscribed is not counted.
  for (int i = 0; i < 600; ++i) download::report_restart(events, job.id, std::to_string(i), "");
  const auto missed = next_event(receiver);
  ASSERT_TRUE(missed);
  EXPECT_EQ(std::get<Missed>(*missed), Missed{600 - download::event_capacity});
  const auto oldest_kept = next_event(receiver);
  ASSERT_TRUE(oldest_kept);
  EXPECT_EQ(std::get<DownloadRestarted>(std::get<DownloadManagerEvent>(*oldest_kept)).artifact_id, "88");
}

}  // namespace
}  // namespace launcher
