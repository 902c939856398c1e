// package-list: reviews the emulator package list of a release on a machine with network access.
#include <cstring>
#include <iostream>

#include "base/time.hpp"
#include "package_list.hpp"

namespace {

constexpr char help[] =
    "usage: package-list [--only <id>] [--offline] [--work <folder>] [--ca-file <pem>] [<list.json>]\n"
    "\n"
    "Downloads and unpacks every entry's archive as the launcher does and writes the list back with the\n"
    "sizes and digests found. The list defaults to the one the build compiles in; a list that is a link\n"
    "is written where it points.\n"
    "\n"
    "  --only <id>      review this entry only\n"
    "  --offline        download nothing: review the archives kept for the entries' addresses\n"
    "  --work <folder>  where the archives are kept between runs (default: " PACKAGE_LIST_DEFAULT_WORK
    ")\n"
    "  --ca-file <pem>  trust the certificates in this file as well as the system's\n"
    "\n"
    "Exit status:\n"
    "  0  every entry reviewed\n"
    "  1  an entry failed; the others are written\n"
    "  2  the run could not start (wrong arguments; the list unreadable, empty or in use by another run;\n"
    "     an unknown id; an unreadable CA file; the work folder in use), the list could not be written,\n"
    "     or it was replaced during the run (the replacement is left as it is)\n";

}  // namespace

int main(int argc, char** argv) {
  launcher::package_list::Options options;
  options.list = PACKAGE_LIST_DEFAULT_LIST;
  options.work = PACKAGE_LIST_DEFAULT_WORK;
  options.today = launcher::os::now_rfc3339().substr(0, 10);  // UTC, YYYY-MM-DD
  bool list_given = false;
  // Options may come in any order, and a repeated one takes the later value. Reading stops at the
  // first --help or wrong argument, so `--unknown --help` exits with 2.
  for (int i = 1; i < argc; ++i) {
    // False on the last argument: a trailing `--only` then matches none of the branches that take
    // a value, starts with a dash and so ends in the usage error.
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--help") == 0) {
      std::cout << help;
      return 0;
    } else if (std::strcmp(argv[i], "--offline") == 0) {
      options.offline = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && has_value) {
      // The increment steps past the value, so it is not read as an option itself: `--only
      // --offline` asks for an entry named `--offline`.
      options.only = argv[++i];
    } else if (std::strcmp(argv[i], "--work") == 0 && has_value) {
      options.work = argv[++i];
    } else if (std::strcmp(argv[i], "--ca-file") == 0 && has_value) {
      options.ca_file = argv[++i];
    } else if (argv[i][0] != '-' && !list_given) {
      // A second argument without a dash finds list_given set and falls through to the usage
      // error.
      options.list = argv[i];
      list_given = true;
    } else {
      // Goes to standard error, which leaves standard output empty for a caller that reads the
      // report.
      std::cerr << help;
      return 2;
    }
  }
  return launcher::package_list::run(options, std::cout, std::cerr);
}
