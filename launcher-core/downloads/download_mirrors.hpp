#pragma once
// Mirrors of the public archive host. An artifact served from that host's "/download/" tree may also be
// fetched from the servers its metadata service names; the job runner asks for them after the first
// failed attempt that will be retried and spreads the later attempts over them.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "catalog/store.hpp"
#include "downloads/download_transfer.hpp"
#include "os/http_client.hpp"

// The archive host this build resolves mirrors for. All three empty (the default) turns resolution off.
#ifndef LAUNCHER_ARCHIVE_HOST
#define LAUNCHER_ARCHIVE_HOST ""
#endif
#ifndef LAUNCHER_ARCHIVE_BASE
#define LAUNCHER_ARCHIVE_BASE ""
#endif
#ifndef LAUNCHER_ARCHIVE_MIRROR_SUFFIX
#define LAUNCHER_ARCHIVE_MIRROR_SUFFIX ""
#endif

namespace launcher::download_http {

struct ArchiveHostSettings {
  std::string host;                  // lower case, with ":port" when the port is not the scheme's default
  std::string base_address;          // https address the metadata paths are appended to
  std::string mirror_suffix;         // "." + host: every mirror's name ends with it
  TestClientSettings test_client{};  // for the metadata requests
};

// The build's archive host, or none when the build names none.
std::optional<ArchiveHostSettings> builtin_archive_host();

// The metadata host is outside this system: no reply body is read past this.
inline constexpr std::size_t metadata_body_limit = 1'048'576;

// Sends the GET and gives the member "result" of the JSON object it answers. Nothing for a failed send,
// a status from 400 to 599, a body over `metadata_body_limit` (announced or streamed), a body that is
// not one strict JSON value, a value that is not an object and an object without "result".
std::optional<nlohmann::json> read_json_response(const http::Client& client, const http::Request& request);

// The mirror addresses of one artifact of the job, in the order the metadata service lists them;
// empty whenever the artifact's address is not of the host's "/download/" shape or the service gives
// nothing usable. Fails only when the job's manifest cannot be read or no longer holds the artifact.
Result<std::vector<std::string>> resolve_archive_mirrors(const LibraryStore& store, std::string_view job_id,
                                                         std::string_view artifact_id,
                                                         const ArchiveHostSettings& settings);

}  // namespace launcher::download_http
