#pragma once
// The check of a downloaded artifact file against its manifest entry: not empty, not an HTML page, the
// announced size and SHA-256. The file is read once; nothing is changed or recorded on a failure.
#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/records/manifest.hpp"
#include "base/sha256.hpp"
#include "os/managed_path.hpp"
#include "queue/job_control.hpp"

namespace launcher::download_http {

// Forces the file to stable storage, then hashes it from its first byte. The digest and size come
// back also when the manifest gives neither size nor digest. A stop request ends it between reads.
Result<FileDigest> verify_artifact(const managed_path::OpenFile& file, const InstallArtifact& artifact,
                                   const download::JobControl& control);

}  // namespace launcher::download_http
