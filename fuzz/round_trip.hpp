#pragma once
// What every record target checks: a text that reads must write back, and the written text must read
// as the same value. Any other outcome stops the run, so the fuzzer keeps the input as a finding.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

namespace launcher::fuzz {

[[noreturn]] inline void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// `read` is the reader under test, taking a text and giving a Result<T>.
template <class T, class Read>
void round_trip(std::string_view text, Read read) {
  const auto first = read(text);
  if (!first) return;
  const auto written = json::write(*first);
  if (!written) finding("a record that reads does not write", text);
  const auto second = read(*written);
  if (!second) finding("a written record does not read", *written);
  if (!(*second == *first)) finding("a written record reads as another value", *written);
}

template <class T>
void json_round_trip(std::string_view text) {
  round_trip<T>(text, [](std::string_view t) { return json::read<T>(t); });
}

}  // namespace launcher::fuzz
