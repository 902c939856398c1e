#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "sevenz/error.hpp"

namespace sevenz {

// Pulls bytes; 0 bytes read means the end of the data.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// The archive file as the reader sees it. Implementations charge every read to their byte budget (seeks are
// free) and fail with an IoError of kind Other whose cause_code is "ARCHIVE_LIMIT_EXCEEDED" once it is spent.
class ArchiveSource : public ByteReader {
 public:
  virtual IoResult<void> seek(std::uint64_t position) = 0;
  virtual IoResult<std::uint64_t> size() = 0;
};

inline constexpr std::uint64_t unlimited_budget = std::numeric_limits<std::uint64_t>::max();
inline constexpr const char* budget_exceeded_code = "ARCHIVE_LIMIT_EXCEEDED";
inline constexpr const char* budget_exceeded_message =
    "O pacote excede os limites de tamanho, quantidade de arquivos ou memória da instalação.";

// An archive held in memory (or mapped), with its own byte budget.
class SpanSource final : public ArchiveSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> data, std::uint64_t budget = unlimited_budget)
      : data_(data), budget_(budget) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
  IoResult<void> seek(std::uint64_t position) override;
  IoResult<std::uint64_t> size() override { return data_.size(); }

  void set_budget(std::uint64_t budget) { budget_ = budget; }
  std::uint64_t budget() const { return budget_; }

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t position_ = 0;
  std::uint64_t budget_;
};

IoError budget_exceeded();

// Reads until `out` is full; fewer bytes is an UnexpectedEof error.
IoResult<void> read_exact(ByteReader& reader, std::span<std::uint8_t> out);

}  // namespace sevenz
