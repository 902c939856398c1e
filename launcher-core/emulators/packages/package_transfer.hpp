#pragma once
// Downloading one reviewed emulator package archive over HTTPS into "<sha256>.part": resumed only with a
// strong validator, every chunk counted against the reviewed size and hashed as it is written, the
// free space asked before every chunk, transient failures retried with the download retry rules, and the
// partial file deleted whenever the transfer fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/records/emulator.hpp"
#include "base/sha256.hpp"
#include "install/archive/space_probe.hpp"
#include "os/http_client.hpp"
#include "os/managed_path.hpp"
#include "queue/download_retry.hpp"
#include "queue/job_control.hpp"

namespace launcher::emulator_install {

// The resume validator of an answer: a strong ETag with its quotes; without a usable ETag, a
// Last-Modified that is an HTTP date. A weak or unquoted ETag means none at all.
std::optional<std::string> response_etag(const http::Response& response);

// Accepts a 206 only as exactly "bytes <offset>-<size - 1>/<size>" with a matching declared length.
Result<void> check_package_response(const http::Response& response, std::uint64_t requested_offset,
                                    std::uint64_t size_bytes);

}  // namespace launcher::emulator_install
