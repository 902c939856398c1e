// package-list: reviews the emulator package list of a release on a machine with network access.
//
//   package-list [--only <id>] [--offline] [--work <folder>] [<list.json>]
//
// The list defaults to the one the build compiles in, the work folder to one in the build tree.
#include <cstring>
#include <iostream>

#include "base/time.hpp"
#include "package_list.hpp"

namespace {

int usage() {
  std::cerr << "usage: package-list [--only <id>] [--offline] [--work <folder>] [<list.json>]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  launcher::package_list::Options options;
  options.list = PACKAGE_LIST_DEFAULT_LIST;
  options.work = PACKAGE_LIST_DEFAULT_WORK;
  options.today = launcher::os::now_rfc3339().substr(0, 10);  // UTC, YYYY-MM-DD
  bool list_given = false;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--offline") == 0) {
      options.offline = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && has_value) {
      options.only = argv[++i];
    } else if (std::strcmp(argv[i], "--work") == 0 && has_value) {
      options.work = argv[++i];
    } else if (argv[i][0] != '-' && !list_given) {
      options.list = argv[i];
      list_given = true;
    } else {
      return usage();
    }
  }
  return launcher::package_list::run(options, std::cout);
}
