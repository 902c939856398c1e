#pragma once
// A temporary folder per test and small file helpers for the emulator tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/error.hpp"
#include "support/temp_folder.hpp"

namespace launcher::emulator_test {

namespace fs = std::filesystem;

template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "" : result.error().code;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder, canonical, removed with everything in it when the test ends.
class TempDirTest : public ::testing::Test {
 protected:
  const test::TempFolder temp_{"launcher-emulators"};
  fs::path dir = temp_.path();
};

}  // namespace launcher::emulator_test
