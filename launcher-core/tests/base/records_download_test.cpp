/*
 * Pins the exact JSON text of the download and update records, and the texts a status may be read
 * from. The golden tests write a record with json::write and compare whole strings, so member
 * order, camelCase names and null for an unset optional are all part of the check. job() and
 * job_members are a matched pair that the list and event tests build their longer texts from. The
 * last test compares nothing here: it hands fully set records to write_golden for the page's own
 * check.
 */
#include "base/records/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/record_cases.hpp"

namespace launcher {
namespace {

using record_cases::expect_reads;

// Filled by position: 300 is the downloaded byte count, the first nullopt the total, 0 the speed
// and the last nullopt the error. A member inserted into the middle of DownloadJob would shift
// these values.
DownloadJob job() { return {"j1", "g1", DownloadStatus::downloading, 300, std::nullopt, 0, std::nullopt}; }

// The members of job() without the surrounding braces, because a list item carries the same
// members flat and goes on after them with its own. Change it together with job().
const std::string job_members =
    R"("id":"j1","gameId":"g1","status":"downloading","downloadedBytes":300,"totalBytes":null,)"
    R"("bytesPerSecond":0,"error":null)";

TEST(DownloadRecords, JobGolden) {
  EXPECT_EQ(json::write(job()).value(), "{" + job_members + "}");
  // The same job with both optionals set: null turns into a plain number for the total and into a
  // nested object for the error.
  DownloadJob failed = job();
  failed.status = DownloadStatus::error;
  failed.total_bytes = 400;
  failed.bytes_per_second = 25;
  failed.error = LauncherError{"DOWNLOAD_TIMEOUT", "O download parou."};
  EXPECT_EQ(json::write(failed).value(),
            R"({"id":"j1","gameId":"g1","status":"error","downloadedBytes":300,"totalBytes":400,)"
            R"("bytesPerSecond":25,"error":{"code":"DOWNLOAD_TIMEOUT","message":"O download parou."}})");
}

TEST(DownloadRecords, ListItemsAreFlatAndTimesUseTheOneWriter) {
  using namespace std::chrono;
  const os::Timestamp added{sys_days{2026y / 12 / 17} + 9h, 0};
  // The second value counts nanoseconds: 5'000'000 is written as ".005", while the 0 above gives
  // no fraction at all.
  const os::Timestamp updated{sys_days{2026y / 12 / 17} + 9h + 1s, 5'000'000};
  const DownloadListItem item{job(), "Jogo", "snes", std::nullopt, added, updated};
  const std::string item_text = "{" + job_members +
                                R"(,"name":"Jogo","consoleSlug":"snes","coverUrl":null,)"
                                R"("addedAt":"2026-12-17T09:00:00+00:00","updatedAt":"2026-12-17T09:00:01.005+00:00"})";
  EXPECT_EQ(json::write(item).value(), item_text);

  // Empty lists must come out as [] and not as null.
  EXPECT_EQ(json::write(DownloadList{{}, 2, {}}).value(), R"({"jobs":[],"concurrency":2,"sessions":[]})");
  Session running;
  running.id = "s1";
  running.purpose = "game";
  running.status = "running";
  // The session's text comes from the writer itself, so this line checks where a session is placed
  // in the list and not the form of the session.
  EXPECT_EQ(json::write(DownloadList{{item}, 5, {running}}).value(),
            R"({"jobs":[)" + item_text + R"(],"concurrency":5,"sessions":[)" + json::write(running).value() + "]}");
}

TEST(DownloadRecords, ManagerEventsCarryTheirTypeFirst) {
  const std::string job_text = "{" + job_members + "}";
  // The pair's first type is the common event type, so each record is converted to it before it is
  // written, and "type" is expected ahead of the record's own members.
  const std::vector<std::pair<DownloadManagerEvent, std::string>> cases = {
      {DownloadManagerError{{"DOWNLOAD_MANAGER_STOPPED", "Parou."}},
       R"({"type":"managerError","error":{"code":"DOWNLOAD_MANAGER_STOPPED","message":"Parou."}})"},
      {DownloadProgress{job()}, R"({"type":"progress","job":)" + job_text + "}"},
      {DownloadStateChanged{job()}, R"({"type":"stateChanged","job":)" + job_text + "}"},
      {DownloadRestarted{"j1", "a1", "O servidor recomeçou."},
       R"({"type":"restarted","jobId":"j1","artifactId":"a1","reason":"O servidor recomeçou."})"},
  };
  for (const auto& [event, golden] : cases) EXPECT_EQ(json::write(event).value(), golden);
}

TEST(DownloadRecords, StatusReadsFromTheStoreAndTheClearArgument) {
  for (const auto status : {DownloadStatus::queued, DownloadStatus::canceled, DownloadStatus::error}) {
    EXPECT_EQ(json::read<DownloadStatus>(json::write(status).value()).value(), status);
  }
  EXPECT_EQ(json::write(DownloadStatus::canceled).value(), R"("canceled")");
  // Besides the plain string, a status reads from an object with the name as its one key and null
  // as the value. The writer uses the string form.
  EXPECT_EQ(json::read<DownloadStatus>(R"({"canceled":null})").value(), DownloadStatus::canceled);
  // Names match by exact spelling and case, and the whole input must be used up: a space after the
  // string is fine, a second token is not. The object form takes one key, so "ready" together with
  // "paused" fails.
  expect_reads<DownloadStatus>({
      {R"("canceled")", true},
      {"canceled", false},
      {R"("cancelled")", false},
      {R"("Ready")", false},
      {R"("ready" )", true},
      {R"("ready"x)", false},
      {R"("ready""ready")", false},
      {R"({"ready":null,"paused":null})", false},
      {"0", false},
  });
  // Both forms may be mixed within one list.
  EXPECT_EQ(json::read<std::vector<DownloadStatus>>(R"(["ready",{"canceled":null}])").value(),
            (std::vector{DownloadStatus::ready, DownloadStatus::canceled}));
  // One bad element, such as 1 or null, fails the whole read; the good ones before it are not
  // returned.
  expect_reads<std::vector<DownloadStatus>>({
      {"[]", true},
      {R"("ready")", false},
      {R"(["ready",1,"canceled"])", false},
      {R"(["ready",null])", false},
      {"null", false},
  });
}

TEST(UpdateRecords, StateGolden) {
  UpdateState state{"1.2.0", true, UpdatePhase::idle, std::nullopt, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write(state).value(),
            R"({"currentVersion":"1.2.0","configured":true,"phase":"idle","release":null,"downloadedBytes":0,)"
            R"("totalBytes":null,"error":null})");
  // Every optional is set now, yet the notes inside the release stay unset, which shows that null
  // is written at the inner level too.
  state.phase = UpdatePhase::restartRequired;
  state.release = UpdateRelease{"1.3.0", std::nullopt};
  state.downloaded_bytes = 10;
  state.total_bytes = 20;
  state.error = LauncherError{"UPDATE_FAILED", "Falhou."};
  EXPECT_EQ(json::write(state).value(),
            R"({"currentVersion":"1.2.0","configured":true,"phase":"restartRequired",)"
            R"("release":{"version":"1.3.0","notes":null},"downloadedBytes":10,"totalBytes":20,)"
            R"("error":{"code":"UPDATE_FAILED","message":"Falhou."}})");
}

// Every optional member set, so that the page's check sees each member's type.
TEST(DownloadRecords, WritesThePageGoldens) {
  using namespace std::chrono;
  DownloadJob failed = job();
  failed.status = DownloadStatus::error;
  failed.total_bytes = 400;
  failed.bytes_per_second = 25;
  failed.error = LauncherError{"DOWNLOAD_TIMEOUT", "O download parou."};
  const os::Timestamp added{sys_days{2026y / 12 / 17} + 9h, 0};
  Session running;
  running.id = "s1";
  running.game_id = "g2";
  running.purpose = "game";
  running.profile_id = "nes";
  running.started_at = "2026-12-17T09:00:00+00:00";
  running.status = "running";
  running.log_path = "/data/logs/sessions/s1";
  const DownloadListItem item{failed, "Jogo", "snes", "https://example.org/capa.png", added, added};
  // write_golden is given a vector even for a single record.
  record_cases::write_golden("download-list", std::vector{DownloadList{{item}, 3, {running}}});
  record_cases::write_golden("download-manager-event",
                             std::vector<DownloadManagerEvent>{
                                 DownloadManagerError{{"DOWNLOAD_MANAGER_STOPPED", "Parou."}}, DownloadProgress{failed},
                                 DownloadStateChanged{failed}, DownloadRestarted{"j1", "a1", "O servidor recomeçou."}});
  record_cases::write_golden(
      "update-state", std::vector{UpdateState{"1.2.0", true, UpdatePhase::downloading, UpdateRelease{"1.3.0", "Notas."},
                                              10, 20, LauncherError{"UPDATE_FAILED", "Falhou."}}});
  // Only the type and a name are passed, so no list of the enumerators has to be kept up to date
  // here.
  record_cases::write_enumeration_golden<DownloadStatus>("download-status");
  record_cases::write_enumeration_golden<UpdatePhase>("update-phase");
}

}  // namespace
}  // namespace launcher
