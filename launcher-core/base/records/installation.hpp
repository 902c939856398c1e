#pragma once
// An installed game: its files, the committed installation, and the "receipt.json" in its folder.
//
// "receipt.json" reads with json::read<Receipt> and is written with json::write; the columns
// `manifest_json` and `files_json` of `installations` hold an InstallManifest and a
// std::vector<InstalledFile>. Sizes above `max_count` refuse the read.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/records/fields.hpp"
#include "base/records/manifest.hpp"

namespace launcher {

struct InstalledFile {
  std::string path;  // relative to the content folder, "/"-separated
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits, as the installer writes it

  friend bool operator==(const InstalledFile&, const InstalledFile&) = default;
};

// Equal when every field is, the files in the same order: that is how a receipt is matched with the
// library's row.
struct Installation {
  std::string game_id;
  std::string revision;
  InstallManifest manifest;
  std::string relative_path;         // "installations/<game id>/<job id>"
  std::vector<InstalledFile> files;  // in the order they were written
  std::string installed_at;          // os::format_rfc3339 when written; any text reads

  friend bool operator==(const Installation&, const Installation&) = default;
};

struct Receipt {
  std::string job_id;
  Installation installation;
  std::set<std::string> directories;  // every directory under "content", "/"-separated

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// Closed: a member the installer never writes means the file is not what it wrote.
inline auto describe(json::Tag<InstalledFile>) {
  return json::record<InstalledFile>(json::closed, json::field("path", &InstalledFile::path),
                                     json::counted(json::field("sizeBytes", &InstalledFile::size_bytes)),
                                     json::field("sha256", &InstalledFile::sha256));
}
inline auto describe(json::Tag<Installation>) {
  return json::record<Installation>(
      json::closed, json::field("gameId", &Installation::game_id), json::field("revision", &Installation::revision),
      json::field("manifest", &Installation::manifest), json::field("relativePath", &Installation::relative_path),
      json::field("files", &Installation::files), json::field("installedAt", &Installation::installed_at));
}
inline auto describe(json::Tag<Receipt>) {
  return json::record<Receipt>(json::closed, json::field("jobId", &Receipt::job_id),
                               json::field("installation", &Receipt::installation),
                               json::field("directories", &Receipt::directories));
}

}  // namespace launcher
