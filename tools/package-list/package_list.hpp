#pragma once
// The maintainer's review of the emulator package list: for every entry, download its archive with the
// program's own package transfer (or take the one kept from an earlier run), unpack it with the
// program's own package unpacking, and fill in the archive's size and digest and the entry point's
// digest. Entries that changed get today's date; a failed entry stays as it was.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace launcher::package_list {

struct Options {
  std::filesystem::path list;                    // read, and rewritten in place when an entry changed
  std::filesystem::path work;                    // "archives/<id>" kept between runs, the unpacking's scratch
  std::optional<std::string> only;               // review this one entry
  bool offline = false;                          // nothing downloaded: the archives already kept
  std::string today;                             // `observedAt` of a changed entry, YYYY-MM-DD
  std::optional<std::filesystem::path> ca_file;  // replaces the system's certificates (tests)
};

// Prints one line per reviewed entry, then a summary. Returns the exit status: 0 when no entry failed,
// 1 when one did, 2 when the run could not start (list unreadable, unknown id, work folder in use).
int run(const Options& options, std::ostream& report);

}  // namespace launcher::package_list
