#pragma once
// Where the operations of emulator_install find the list text.
#include <optional>
#include <string>
#include <string_view>

namespace launcher::emulator_install {

// The reviewed list, compiled in at build time from the file the build names (generated source).
extern const std::string_view embedded_package_list;

// The text every operation parses: the compiled-in list, unless a test put its own in place.
std::string package_list_text();

namespace testing {

// For tests only: while an instance lives, the operations read `text` instead of the compiled-in list
// (a test's own archives with their sizes, digests and local addresses). Nothing outside the program
// can reach this: it is neither a setting nor a file nor an environment variable.
class ScopedPackageList {
 public:
  explicit ScopedPackageList(std::string text);
  ~ScopedPackageList();
  ScopedPackageList(const ScopedPackageList&) = delete;
  ScopedPackageList& operator=(const ScopedPackageList&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace testing

}  // namespace launcher::emulator_install
