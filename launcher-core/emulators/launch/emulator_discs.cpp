/*
 * Follows the cue sheets and playlists that a game's entry point leads to, depth first on an
 * explicit stack, and stops at the first reference that is not an installed file.
 * check_disc_references takes a path off the stack and checks it; a list file is read whole and
 * goes to list_names, which cuts it into lines and gives those of a cue sheet to cue_file_name.
 * The names come back as views into the text and are pushed with the list's folder in front.
 * Limits on depth, size and repeated lists keep the walk finite.
 */
#include "emulators/launch/emulator_discs.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>

#include "base/install_path.hpp"
#include "base/utf8.hpp"
#include "os/file_io.hpp"
#include "os/managed_path.hpp"

namespace launcher::emulator {
using install::file_extension;

namespace {

struct Reference {
  std::string path;
  unsigned depth = 0;
};

std::unexpected<LauncherError> invalid_reference() {
  return fail(codes::INVALID_DISC_REFERENCE,
              "A lista de discos ou faixas contém uma referência ausente, externa ou inválida.");
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
  return out;
}

bool is_one_of(std::string_view value, std::span<const std::string_view> accepted) {
  return std::ranges::find(accepted, value) != accepted.end();
}

constexpr std::array<std::string_view, 5> track_types = {"BINARY", "MOTOROLA", "AIFF", "WAVE", "MP3"};
constexpr std::array<std::string_view, 6> playlist_extensions = {"cue", "chd", "pbp", "m3u", "iso", "img"};

// The file a cue sheet's line names: none for a line of another keyword.
Result<std::optional<std::string_view>> cue_file_name(std::string_view line) {
  // The pair marks the gap's start and end, so both sides are cut without it: FILE "a b.bin"
  // BINARY gives the keyword FILE and the rest "a b.bin" BINARY, quotes included.
  const auto space = find_white_space(line);
  const std::string_view keyword = space ? line.substr(0, space->first) : line;
  if (ascii_upper(keyword) != "FILE") return std::nullopt;
  if (!space) return invalid_reference();
  const std::string_view rest = trim_white_space(line.substr(space->second));
  if (rest.empty()) return invalid_reference();
  std::string_view name;
  std::string_view type;
  if (rest.front() == '"') {
    const std::size_t closing = rest.find('"', 1);
    if (closing == std::string_view::npos) return invalid_reference();
    name = rest.substr(1, closing - 1);
    type = rest.substr(closing + 1);
  } else {
    // Without quotes the name stops at the first gap: FILE my game.bin BINARY yields the name my
    // and the type "game.bin BINARY", which the type check refuses.
    const auto end = find_white_space(rest);
    if (!end) return invalid_reference();
    name = rest.substr(0, end->first);
    type = rest.substr(end->second);
  }
  if (!is_one_of(ascii_upper(trim_white_space(type)), track_types)) return invalid_reference();
  return name;
}

// The names a list's text holds, in order, each checked on its own.
Result<std::vector<std::string_view>> list_names(std::string_view text, bool playlist) {
  while (text.starts_with("\uFEFF")) text.remove_prefix(3);
  std::vector<std::string_view> names;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    std::string_view name = line;
    if (!playlist) {
      const auto found = cue_file_name(line);
      if (!found) return std::unexpected(found.error());
      if (!*found) continue;
      name = **found;
    }
    // Checked before the list's folder is put in front, so the name has to be acceptable by itself
    // and not just once joined.
    if (!install::validate_relative_path(name)) return invalid_reference();
    if (playlist && !is_one_of(file_extension(name), playlist_extensions)) return invalid_reference();
    names.push_back(name);
  }
  // A list that names nothing is refused too, such as a cue sheet with only TRACK and INDEX lines.
  if (names.empty()) return invalid_reference();
  return names;
}

}  // namespace

Result<void> check_disc_references(const std::filesystem::path& content_folder, std::string_view entry,
                                   const std::vector<std::string>& installed_files) {
  const std::unordered_set<std::string_view> known(installed_files.begin(), installed_files.end());
  std::unordered_set<std::string> visited;
  std::vector<Reference> stack{{std::string(entry), 0}};
  std::uint64_t total = 0;
  while (!stack.empty()) {
    const Reference reference = std::move(stack.back());
    stack.pop_back();
    // The entry has depth 0 and each list adds one, so a file at depth 8 still passes and one at
    // depth 9 is refused before it is opened.
    if (!install::validate_relative_path(reference.path) || !known.contains(reference.path) ||
        reference.depth > max_disc_reference_depth) {
      return invalid_reference();
    }
    const std::string extension = file_extension(reference.path);
    // Other files need only be installed. They skip the visited set, so several lists may name the
    // same track.
    if (extension != "cue" && extension != "m3u") continue;
    // A list met a second time is refused, whether it closes a cycle or two playlists simply share
    // it.
    if (!visited.insert(reference.path).second) return invalid_reference();

    auto file = managed_path::open_regular_file(content_folder, reference.path, false);
    if (!file) return std::unexpected(file.error());
    // The extra byte tells a list of exactly 1048576 bytes, which is accepted, from a longer one
    // cut off at the limit.
    const auto text = os::read_up_to(file->fd(), max_disc_list_bytes + 1);
    if (!text) return std::unexpected(LauncherError::from_io_error());
    total += text->size();
    if (text->size() > max_disc_list_bytes || total > max_disc_lists_total_bytes || !valid_utf8(*text)) {
      return invalid_reference();
    }
    const auto names = list_names(*text, extension == "m3u");
    if (!names) return std::unexpected(names.error());
    // Names count from the list's own folder: "disc/game.cue" naming "track1.bin" pushes
    // "disc/track1.bin", while a list at the top adds no prefix.
    const std::size_t slash = reference.path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : reference.path.substr(0, slash + 1);
    // In the list's order: its last reference is taken first.
    for (const std::string_view name : *names) stack.push_back({folder + std::string(name), reference.depth + 1});
  }
  return {};
}

}  // namespace launcher::emulator
