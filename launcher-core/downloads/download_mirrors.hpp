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

}  // namespace launcher::download_http
