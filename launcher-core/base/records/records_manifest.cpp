/*
 * Ties the four archive formats to their JSON texts in one table; `sevenZip` is written "7z",
 * unlike its C++ name.
 */
#include "base/records/manifest.hpp"

namespace launcher {

auto describe(json::Tag<ArchiveFormat>) -> json::Enumeration<ArchiveFormat, 4> {
  return json::enumeration<ArchiveFormat>({{ArchiveFormat::raw, "raw"},
                                           {ArchiveFormat::zip, "zip"},
                                           {ArchiveFormat::sevenZip, "7z"},
                                           {ArchiveFormat::rar, "rar"}});
}

}  // namespace launcher
