#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sevenz {

struct Coder7z {
  std::vector<std::uint8_t> method_id;
  std::uint64_t num_in_streams = 1;
  std::uint64_t num_out_streams = 1;
  std::vector<std::uint8_t> properties;
};

struct BindPair {
  std::uint64_t in_index = 0;
  std::uint64_t out_index = 0;
};

// The format's folder: coders joined by bind pairs, fed by packed streams.
struct Block7z {
  std::vector<Coder7z> coders;
  std::vector<BindPair> bind_pairs;
  std::vector<std::uint64_t> packed_streams;
  std::vector<std::uint64_t> unpack_sizes;
  std::uint64_t crc = 0;
  bool has_crc = false;
  std::uint64_t total_input_streams = 0;
  std::uint64_t total_output_streams = 0;
  std::uint64_t num_unpack_sub_streams = 0;

  std::uint64_t unpack_size() const;
  std::optional<BindPair> find_bind_pair_for_in_stream(std::uint64_t index) const;
  std::optional<BindPair> find_bind_pair_for_out_stream(std::uint64_t index) const;
  // The coder indices from the packed-stream end to the output end; bounded so a cyclic graph ends.
  std::vector<std::uint64_t> ordered_coders() const;
};

}  // namespace sevenz
