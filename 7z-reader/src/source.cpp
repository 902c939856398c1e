/*
 * Serves bytes held in memory as a source with a limit on how many may be read, and turns short
 * reads into exact ones.
 */
#include "sevenz/source.hpp"

#include <algorithm>
#include <cstring>

namespace sevenz {

IoError budget_exceeded() { return {IoErrorKind::Other, budget_exceeded_message, budget_exceeded_code, false}; }

IoResult<std::size_t> SpanSource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  // Tested before the end of the data, so a spent budget is an error even there.
  if (budget_ == 0) return std::unexpected(budget_exceeded());
  if (position_ >= data_.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>({out.size(), data_.size() - position_, budget_});
  std::memcpy(out.data(), data_.data() + position_, n);
  position_ += n;
  if (budget_ != unlimited_budget) budget_ -= n;
  return n;
}

// Any position is accepted; reads at or past the end return 0.
IoResult<void> SpanSource::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

IoResult<void> read_exact(ByteReader& reader, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = reader.read(out.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(unexpected_eof());
    done += *n;
  }
  return {};
}

}  // namespace sevenz
