#pragma once
// Tables of texts that a record reader must accept or refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace launcher::record_cases {

struct Case {
  std::string text;
  bool reads;
};

template <class T>
void expect_reads(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto result = json::read<T>(c.text);
    EXPECT_EQ(result.has_value(), c.reads) << c.text;
    if (!result) {
      EXPECT_EQ(result.error(), LauncherError::from_json_error()) << c.text;
    }
  }
}

// Writes `value`, expects `golden`, and reads the text back to the same value.
template <class T>
void expect_round_trip(const T& value, const std::string& golden) {
  const auto written = json::write(value);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, golden);
  const auto read = json::read<T>(*written);
  ASSERT_TRUE(read.has_value()) << *written;
  EXPECT_EQ(*read, value);
}

// Writes `value` as <kind>.json into the build's golden folder, where the page's contract test reads it
// with the page's own types: a member renamed on either side fails one of the two test suites.
template <class T>
void write_golden(std::string_view kind, const T& value) {
  const auto written = json::write(value);
  ASSERT_TRUE(written.has_value()) << kind;
  const std::filesystem::path folder = LAUNCHER_RECORD_GOLDENS;
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / (std::string(kind) + ".json"), std::ios::binary | std::ios::trunc);
  out << *written << '\n';
  out.close();
  ASSERT_TRUE(out) << "cannot write the golden " << kind << " into " << folder;
}

// The golden of an enumeration: each of its texts, in declaration order.
template <class E>
void write_enumeration_golden(std::string_view kind) {
  std::vector<E> values;
  for (const auto& each : json::Codec<E>::description().values) values.push_back(each.value);
  write_golden(kind, values);
}

}  // namespace launcher::record_cases
