// The RAR header reader over one input taken as a whole file, with the extractor's limits.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "install/archive/archive_rar_headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read_at = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> std::optional<std::size_t> {
    if (offset > size) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(out.size(), size - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), data + offset, n);
    return n;
  };
  launcher::archive::rar::Limits limits;
  limits.total_size = 1ull << 32;
  (void)launcher::archive::rar::read_headers(size, read_at, limits);
  return 0;
}
