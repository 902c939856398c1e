#pragma once
// What the extraction tests share: a scratch folder, a context over it, a disk that fills up on demand,
// and small file helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "install/archive/archive.hpp"
#include "support/temp_folder.hpp"

namespace launcher::archive::testing {

namespace fs = std::filesystem;

// A volume with a fixed number of free bytes, or one whose query fails.
class FixedSpace final : public SpaceProbe {
 public:
  explicit FixedSpace(std::uint64_t free, bool fails = false) : free_(free), fails_(fails) {}
  Result<std::uint64_t> available_bytes(const fs::path&) const override {
    if (fails_) return std::unexpected(LauncherError::from_io_error());
    return free_;
  }

 private:
  std::uint64_t free_;
  bool fails_;
};

template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "" : result.error().code;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string sha256_of(std::string_view text) {
  Sha256 hash;
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return hash.hex_digest();
}

// Runs a shell command in `folder`; the test fails when it does.
inline void run_in(const fs::path& folder, const std::string& command) {
  const std::string line = "cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(inputs); }

  ExtractionContext make_context(std::uint64_t max_bytes = 1ull << 40, const SpaceProbe& probe = plenty,
                                 download::JobControl control = download::JobControl::unstoppable()) {
    auto context = ExtractionContext::create(root, max_bytes, std::move(control), probe);
    EXPECT_TRUE(context.has_value());
    return std::move(*context);
  }

  static inline const FixedSpace plenty{1ull << 50};
  const launcher::test::TempFolder scratch{"launcher-archive"};
  fs::path root = scratch / "content";
  fs::path inputs = scratch / "inputs";
};

}  // namespace launcher::archive::testing
