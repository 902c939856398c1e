#pragma once
// Tables of texts that a record reader must accept or refuse.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace launcher::record_cases
