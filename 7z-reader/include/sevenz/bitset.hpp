#pragma once

#include <cstdint>
#include <vector>

namespace sevenz {

// A growable set of bit indices; a bit beyond the length reads as clear.
class BitSet {
 public:
  void insert(std::uint64_t bit);
  void remove(std::uint64_t bit);
  bool contains(std::uint64_t bit) const;
  std::uint64_t count() const;
  std::uint64_t length() const { return length_; }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t length_ = 0;
};

}  // namespace sevenz
