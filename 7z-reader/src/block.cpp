/*
 * Answers questions about how the coders of a block are wired, by linear search through its bind
 * pairs. An output stream without a bind pair is the block's final output, which gives both its
 * unpacked size and the end of the coder order.
 */
#include "sevenz/block.hpp"

namespace sevenz {

std::uint64_t Block7z::unpack_size() const {
  for (std::uint64_t i = unpack_sizes.size(); i-- > 0;) {
    if (!find_bind_pair_for_out_stream(i)) return unpack_sizes[i];
  }
  return 0;
}

std::optional<BindPair> Block7z::find_bind_pair_for_in_stream(std::uint64_t index) const {
  for (const BindPair& pair : bind_pairs) {
    if (pair.in_index == index) return pair;
  }
  return std::nullopt;
}

std::optional<BindPair> Block7z::find_bind_pair_for_out_stream(std::uint64_t index) const {
  for (const BindPair& pair : bind_pairs) {
    if (pair.out_index == index) return pair;
  }
  return std::nullopt;
}

// Follows stream numbers as coder indices, which works when each coder has one input and one
// output. With packed stream 0 and a pair of in 1 and out 0, the order is 0, 1.
std::vector<std::uint64_t> Block7z::ordered_coders() const {
  std::vector<std::uint64_t> order;
  if (packed_streams.empty()) return order;
  std::uint64_t current = packed_streams.front();
  while (current < coders.size() && order.size() < coders.size()) {
    order.push_back(current);
    auto pair = find_bind_pair_for_out_stream(current);
    if (!pair) break;
    current = pair->in_index;
  }
  return order;
}

}  // namespace sevenz
