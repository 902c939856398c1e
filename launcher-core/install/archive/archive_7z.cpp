// 7z archives through the system's own hardened reader: the entry list is checked and registered
// before any block is decoded, then every entry the block walk reaches is written.
#include <algorithm>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <string>

#include "install/archive/archive_internal.hpp"
#include "sevenz/decoder.hpp"
#include "sevenz/reader.hpp"

namespace launcher::archive {

namespace {

using sevenz::Archive7zErrorKind;

constexpr std::uint32_t reparse_point_attribute = 0x400;
// Decoder memory ceilings in kilobytes: 131072 is 128 MiB and 262144 is 256 MiB. extract_7z
// applies the larger one whenever a link map is given, even an empty one.
constexpr std::uint64_t game_memory_limit_kb = 131072;
constexpr std::uint64_t package_memory_limit_kb = 262144;

// The entry's data as the writer pulls it; a decoder failure is damage.
class SevenzEntryReader final : public EntryReader {
 public:
  explicit SevenzEntryReader(sevenz::ByteReader& data) : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    auto n = data_.read(out);
    if (!n) return std::unexpected(invalid_archive());
    return *n;
  }

 private:
  sevenz::ByteReader& data_;
};

// Returns true for an acceptable link, false for a plain file or folder, and an error for anything
// else. The upper 16 bits of the attributes hold a Unix mode whose top four bits give the type:
// 0xA1FF0000 shifts to 0xA1FF and masks to 0xA000, the link case. A type of zero means no mode was
// stored.
Result<bool> check_listed_entry(const sevenz::Entry7z& entry, const LinkMap* links) {
  if ((entry.attributes & reparse_point_attribute) != 0 || entry.is_anti_item)
    return std::unexpected(invalid_archive());
  switch ((entry.attributes >> 16) & 0xF000) {
    case 0:
    case 0x4000:
    case 0x8000:
      return false;
    case 0xA000:
      if (entry.is_directory || entry.size > max_link_size || links == nullptr || !links->contains(entry.name)) {
        return std::unexpected(invalid_archive());
      }
      return true;
    default:
      return std::unexpected(invalid_archive());
  }
}

struct CallbackState {
  ExtractionContext& context;
  const std::set<std::string>& link_set;
  const LinkMap* links;
  std::optional<LauncherError> error;
};

Result<void> extract_7z_entry_into(CallbackState& state, const sevenz::Entry7z& entry, sevenz::ByteReader& data) {
  if (auto running = state.context.control().ensure_running(); !running) return running;
  SevenzEntryReader reader(data);
  // A link's data is its target text, which is compared with the declaration and never written as
  // a file. This must come before the file branch, which would otherwise store that text under the
  // link's name.
  if (state.link_set.contains(entry.name)) {
    auto target = read_link_target(reader);
    if (!target) return std::unexpected(target.error());
    return check_link_target(state.links, entry.name, *target);
  }
  if (entry.is_directory) {
    auto made = state.context.create_folder(entry.name);
    if (!made) return std::unexpected(made.error());
    return {};
  }
  return write_entry(state.context, entry.name, entry.size, reader);
}

}  // namespace

LauncherError map_7z_error(const sevenz::Archive7zError& error) {
  switch (error.kind) {
    case Archive7zErrorKind::UnsupportedCompressionMethod:
    case Archive7zErrorKind::PasswordRequired:
    case Archive7zErrorKind::Unsupported:
      return unsupported_archive();
    case Archive7zErrorKind::MaxMemLimited:
      return limit_exceeded();
    default:
      return invalid_archive();
  }
}

// The per-entry callback of the block walk; a failure is kept in the state and stops the walk.
sevenz::Result<void> extract_7z_entry(CallbackState& state, const sevenz::Entry7z& entry, sevenz::ByteReader& data) {
  auto done = extract_7z_entry_into(state, entry, data);
  if (done) return {};
  // The walk can only carry a sevenz error, so the real cause is kept in the state and a
  // placeholder error is returned to stop the walk.
  state.error = std::move(done.error());
  return std::unexpected(sevenz::Archive7zError::from_io(
      sevenz::IoError{sevenz::IoErrorKind::Other, "Extraction interrupted", "", false}));
}

Result<void> extract_7z(ExtractionContext& context, int fd, const LinkMap* links) {
  ReadBudget budget;
  auto opened = sevenz::open_7z_archive(std::make_unique<BudgetReader>(fd, budget), {});
  if (!opened) return std::unexpected(map_7z_error(opened.error()));
  std::set<std::string> link_set;
  // The whole list is checked before any data is decoded, so a forbidden type, a clashing path or
  // too many entries fails the archive before any of its files is created.
  for (const sevenz::Entry7z& entry : opened->archive.entries) {
    auto is_link = check_listed_entry(entry, links);
    if (!is_link) return std::unexpected(is_link.error());
    if (*is_link) link_set.insert(entry.name);
    if (auto registered = context.register_entry(entry.name, entry.is_directory); !registered) return registered;
  }
  std::uint64_t memory_limit_kb = game_memory_limit_kb;
  if (links != nullptr) {
    // Both sides are sorted by name, so an element-wise comparison tests for equal sets. If the
    // map declares "lib/a" and "lib/b" but the archive holds only "lib/a", the package is refused.
    // Undeclared links were already refused in check_listed_entry.
    if (!std::ranges::equal(link_set, *links | std::views::keys)) return std::unexpected(invalid_archive());
    memory_limit_kb = package_memory_limit_kb;
  }
  // The read budget applies while the archive is opened and its headers are parsed. The walk has
  // to read all the packed data, so the cap is lifted here; output stays bounded by the context's
  // byte limit.
  budget.unlimit();
  CallbackState state{context, link_set, links, std::nullopt};
  auto walked = sevenz::for_each_entries(*opened, memory_limit_kb,
                                         [&state](const sevenz::Entry7z& entry, sevenz::ByteReader& data) {
                                           return extract_7z_entry(state, entry, data);
                                         });
  // The kept error goes first. Mapping the walk's placeholder instead would report a cancellation
  // or a full disk as a damaged package.
  if (state.error) return std::unexpected(std::move(*state.error));
  if (!walked) return std::unexpected(map_7z_error(walked.error()));
  if (links != nullptr) return create_links(context, *links);
  return {};
}

}  // namespace launcher::archive
