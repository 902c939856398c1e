/*
 * Gives the reader tests a short way to open an archive held in memory, unpack it whole, and turn
 * a result into text for comparison. `extract` builds on `open`, and both return errors as values,
 * so a test can check a refusal without handling exceptions.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture_writer.hpp"
#include "sevenz/decoder.hpp"
#include "sevenz/reader.hpp"

namespace fixture {

inline constexpr std::uint64_t header_budget = 16 * 1024 * 1024;

inline sevenz::Result<sevenz::Archive7zReader> open(const Bytes& bytes, std::uint64_t budget = header_budget) {
  return sevenz::open_7z_archive(std::make_unique<sevenz::SpanSource>(bytes, budget), {});
}

struct Extracted {
  sevenz::Entry7z entry;
  Bytes data;
};

// Opens under the header budget, lifts it as the extractor does, and reads every entry to its end.
inline sevenz::Result<std::vector<Extracted>> extract(const Bytes& bytes,
                                                      std::uint64_t limit_kb = sevenz::header_memory_limit_kb) {
  auto reader = open(bytes);
  if (!reader) return std::unexpected(reader.error());
  // The cast holds because `open` always creates a `SpanSource`. The budget is lifted only after
  // the headers are read; otherwise entry data would count against the same 16 MiB.
  static_cast<sevenz::SpanSource&>(*reader->source).set_budget(sevenz::unlimited_budget);
  std::vector<Extracted> out;
  auto walked =
      sevenz::for_each_entries(*reader, limit_kb, [&](const sevenz::Entry7z& entry, sevenz::ByteReader& data) {
        Extracted item{entry, {}};
        std::uint8_t buffer[4096];
        for (;;) {
          auto n = data.read(buffer);
          // Spelled out as `Result<void>` because every return of the lambda must have the same
          // type.
          if (!n) return sevenz::Result<void>(std::unexpected(sevenz::Archive7zError::from_io(n.error())));
          if (*n == 0) break;
          item.data.insert(item.data.end(), buffer, buffer + *n);
        }
        out.push_back(std::move(item));
        return sevenz::Result<void>();
      });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

inline std::string error_text(const sevenz::Archive7zError& error) { return sevenz::to_string(error); }

template <typename T>
std::string error_text(const sevenz::Result<T>& result) {
  // A success becomes plain text, so a test that expects an error fails with a readable difference
  // and never asks a successful result for its error.
  return result ? std::string("success") : sevenz::to_string(result.error());
}

inline std::string other(const std::string& text) { return "Other(\"" + text + "\")"; }

}  // namespace fixture
