// Records the installer start it receives: the installer program, the parameter text and whether it runs
// in a session of its own with nothing open beyond its standard streams. The record goes to the file
// named by LAUNCHER_TEST_INSTALLER_RECORD, written whole under a temporary name and then renamed, so a
// reader never sees half of it. Exits 0 after writing, 2 when called wrongly.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Descriptors open in this process other than 0, 1, 2 and the one that lists them.
int extra_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(dir)) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("LAUNCHER_TEST_INSTALLER_RECORD");
  if (argc != 3 || record == nullptr) return 2;
  const int extra = extra_descriptors();
  const std::string partial = std::string(record) + ".partial";
  std::FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return 2;
  std::fprintf(out, "%s\n%s\nsession-leader %s\nextra-descriptors %d\n", argv[1], argv[2],
               ::getsid(0) == ::getpid() ? "yes" : "no", extra);
  if (std::fclose(out) != 0 || std::rename(partial.c_str(), record) != 0) return 2;
  return 0;
}
