#pragma once
// Splits one fuzz input into the several texts a target feeds to different readers: the parts are
// separated by NUL bytes, missing parts are empty.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace launcher::fuzz {

template <std::size_t N>
std::array<std::string_view, N> input_parts(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, N> parts{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto end = i + 1 == N ? std::string_view::npos : rest.find('\0');
    parts[i] = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return parts;
}

}  // namespace launcher::fuzz
