#pragma once
// One attempt at bringing one artifact of a download job onto disk: into its ".part" file in the job's
// folder, resumed where an earlier attempt stopped when the source proves it still serves the same
// file, restarted from zero when it cannot, with the progress recorded in the artifact's row and
// published as events. The retry loop around it belongs to the job runner.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"
#include "catalog/store.hpp"
#include "install/archive/space_probe.hpp"
#include "os/http_client.hpp"
#include "queue/download_events.hpp"
#include "queue/download_retry.hpp"
#include "queue/job_control.hpp"

namespace launcher::download_http {

// Tests only: whom an artifact or metadata client trusts instead of the system's certificates, and
// fixed addresses for host names ("host:port:address"). The system leaves both empty.
struct TestClientSettings {
  std::optional<std::filesystem::path> ca_file{};
  std::vector<std::string> resolve{};
};

struct VerifiedArtifact {
  std::string id;
  std::filesystem::path path;  // the artifact's ".part" file, complete
  std::string sha256;          // 64 lower-case hexadecimal digits
  std::uint64_t size_bytes = 0;
};

// The verified file, or how this attempt failed: retryable only for a transport failure worth
// another try, a status such as 503, and a body that ended before its announced length.
std::expected<VerifiedArtifact, TransferFailure> transfer_artifact(
    const LibraryStore& store, const std::filesystem::path& data_dir, std::string_view job_id,
    std::string_view artifact_id, const std::optional<std::string>& source_override, const SpaceProbe& space_probe,
    const download::JobControl& control, const download::EventSender& events,
    const TestClientSettings& test_client = {});

// A quoted entity tag whose quoted bytes are visible (0x21 and up, 0x80 and up), no quote, no DEL.
// A weak tag ("W/...") is never strong; `""` is.
bool is_strong_etag(std::string_view etag);

// The total size that a 206 answer's "bytes first-last/total" announces, accepted only when the part
// starts at `offset`, runs to the end of the file and the total matches `known_size` when given.
// Anything else is "INVALID_DOWNLOAD_RESPONSE".
Result<std::uint64_t> check_content_range(std::string_view header, std::uint64_t offset,
                                          std::optional<std::uint64_t> known_size);

}  // namespace launcher::download_http
