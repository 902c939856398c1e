#pragma once
// What the format readers of the extractor share; not part of the module's interface.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/archive.hpp"

namespace launcher::archive {

// Reads a file sequentially from its current position; the archive file of a raw artifact.
class FileReader final : public EntryReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

LauncherError filesystem_error();

// The byte length of an open file.
Result<std::uint64_t> file_length(int fd);

// Positions the open archive at its start again, for the next reader.
Result<void> rewind(int fd);

inline constexpr std::uint64_t max_link_size = 1024;

// Entry names stored in the old DOS code page (zip names without the UTF-8 flag, RAR 4 OEM names).
Result<std::string> from_code_page_437(std::string_view name);

// A link entry's data, read as at most one byte more than a target may have, so an overlong one shows.
Result<std::string> read_link_target(EntryReader& data);
// The data of a link entry must be its declared target, itself a valid relative path.
Result<void> check_link_target(const LinkMap* links, const std::string& name, std::string_view target);

Result<void> extract_zip(ExtractionContext& context, int fd, const LinkMap* links);
Result<void> extract_7z(ExtractionContext& context, int fd, const LinkMap* links);
Result<void> extract_rar(ExtractionContext& context, int fd);

}  // namespace launcher::archive
