/*
 * Stores the set in 64-bit words that grow on insert: bit 70 is bit 6 of word 1. The length is one
 * past the highest bit ever inserted, and remove does not shrink it. Lookups and removals compare
 * with the length first, so they never index past the words.
 */
#include "sevenz/bitset.hpp"

#include <bit>

namespace sevenz {

void BitSet::insert(std::uint64_t bit) {
  if (bit / 64 >= words_.size()) words_.resize(bit / 64 + 1, 0);
  words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  if (bit >= length_) length_ = bit + 1;
}

void BitSet::remove(std::uint64_t bit) {
  if (bit < length_) words_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

bool BitSet::contains(std::uint64_t bit) const { return bit < length_ && ((words_[bit / 64] >> (bit % 64)) & 1) != 0; }

std::uint64_t BitSet::count() const {
  std::uint64_t total = 0;
  for (std::uint64_t word : words_) total += static_cast<std::uint64_t>(std::popcount(word));
  return total;
}

}  // namespace sevenz
