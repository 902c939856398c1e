/*
 * Refuses every RAR archive as unsupported, without touching context or file.
 */
#include "archive_internal.hpp"

namespace launcher::archive {

Result<void> extract_rar(ExtractionContext&, int) { return std::unexpected(unsupported_archive()); }

}  // namespace launcher::archive
