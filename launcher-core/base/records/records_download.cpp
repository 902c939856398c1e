/*
 * Holds the JSON texts of the download and self-update states, kept out of the header, which only
 * declares both functions. Changing the count of pairs means changing the number here and in that
 * declaration together.
 */
#include "base/records/download.hpp"

namespace launcher {

// These texts are also matched against stored `status` values, so renaming one leaves existing
// rows with a text the table no longer lists.
auto describe(json::Tag<DownloadStatus>) -> json::Enumeration<DownloadStatus, 8> {
  return json::enumeration<DownloadStatus>({{DownloadStatus::queued, "queued"},
                                            {DownloadStatus::downloading, "downloading"},
                                            {DownloadStatus::paused, "paused"},
                                            {DownloadStatus::verifying, "verifying"},
                                            {DownloadStatus::installing, "installing"},
                                            {DownloadStatus::ready, "ready"},
                                            {DownloadStatus::canceled, "canceled"},
                                            {DownloadStatus::error, "error"}});
}

// Shares words such as "ready" with the download table, but a failure is "failed" here and "error"
// there. "restartRequired" keeps its camel case.
auto describe(json::Tag<UpdatePhase>) -> json::Enumeration<UpdatePhase, 9> {
  return json::enumeration<UpdatePhase>({{UpdatePhase::idle, "idle"},
                                         {UpdatePhase::checking, "checking"},
                                         {UpdatePhase::available, "available"},
                                         {UpdatePhase::downloading, "downloading"},
                                         {UpdatePhase::verifying, "verifying"},
                                         {UpdatePhase::ready, "ready"},
                                         {UpdatePhase::installing, "installing"},
                                         {UpdatePhase::failed, "failed"},
                                         {UpdatePhase::restartRequired, "restartRequired"}});
}

}  // namespace launcher
