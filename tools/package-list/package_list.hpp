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
  std::filesystem::path list;       // read, and rewritten in place when an entry changed (through a link,
                                    // the file it points to; never over a list that replaced it); locked
                                    // for the whole run
  std::filesystem::path work;       // "archives/<id>" and the "addresses/<id>" they came from, kept between
                                    // runs; the unpacking's scratch
  std::optional<std::string> only;  // review this one entry
  bool offline = false;             // nothing downloaded: the archives kept for the entries' addresses
  std::string today;                // `observedAt` of a changed entry, YYYY-MM-DD
  std::optional<std::filesystem::path> ca_file;  // trusted beside the system's certificates (a test or mirror CA)
};

// Prints one line per reviewed entry, then a summary, on `report`; why the run could not start on `errors`.
// Returns the exit status: 0 when every entry was reviewed, 1 when one failed (the others are written), 2
// when the run could not start (list unreadable, empty or in use, unknown id, CA file unreadable, work
// folder in use), the list could not be written, or it was replaced during the run (then left as it is).
int run(const Options& options, std::ostream& report, std::ostream& errors);

}  // namespace launcher::package_list
