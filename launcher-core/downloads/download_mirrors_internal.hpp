#pragma once
// What the module's own files and tests share; not part of its interface.
#include <nlohmann/json.hpp>

#include "downloads/download_mirrors.hpp"

namespace launcher::download_http {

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
