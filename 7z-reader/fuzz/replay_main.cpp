// Runs the fuzz target over the files given, or over every file in the folders given.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Replays stored inputs in a plain process: main turns its arguments into file paths, replay
// passes each file's bytes to the target, and the exit status reports unreadable files or an empty
// run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int replay(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) failures += replay(entry.path()), ++inputs;
      }
    } else {
      // A missing path also lands here, so it counts as both an input and a failure.
      failures += replay(path), ++inputs;
    }
  }
  std::printf("replayed %d inputs\n", inputs);
  // Zero inputs gives 1, so an empty folder cannot pass as a successful run.
  return failures == 0 && inputs > 0 ? 0 : 1;
}
