#pragma once
// One extraction per fuzz run in a fresh folder: <temp>/<sandbox>/run/ holds the archive and the
// destination "dest". Afterwards nothing may exist beside them (no file, folder or link escaped the
// destination), the destination holds no link, the archive is unchanged, and every file recorded as
// written lies inside the destination with its recorded size.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "install/archive/archive.hpp"
#include "round_trip.hpp"

namespace launcher::fuzz {

class ExtractionSandbox {
 public:
  // The budget of bytes one run may write; small, so that a run stays quick.
  static constexpr std::uint64_t max_bytes = 8 * 1024 * 1024;

  ExtractionSandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "launcher-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = pattern;
  }
  ~ExtractionSandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  ExtractionSandbox(const ExtractionSandbox&) = delete;
  ExtractionSandbox& operator=(const ExtractionSandbox&) = delete;

  std::filesystem::path archive() const { return base_ / "run" / "archive"; }

  // Extracts `bytes` with `extract(context, archive path)`, then checks the folder.
  template <class Extract>
  void run(std::string_view bytes, Extract extract) {
    std::filesystem::remove_all(base_ / "run");
    std::filesystem::create_directory(base_ / "run");
    std::ofstream(archive(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto context = archive::ExtractionContext::create(base_ / "run" / "dest", max_bytes,
                                                      download::JobControl::unstoppable(), probe_);
    if (!context) finding("the destination cannot be opened", context.error().message);
    context->flush_file = [](int) { return true; };  // durability is not under test; speed is
    const bool extracted = extract(*context, archive()).has_value();
    check_folder(bytes);
    if (extracted) check_recorded(std::move(*context).into_files());
  }

 private:
  class AmpleSpace final : public SpaceProbe {
    Result<std::uint64_t> available_bytes(const std::filesystem::path&) const override { return 1ull << 40; }
  };

  void check_folder(std::string_view bytes) const {
    for (const auto& entry : std::filesystem::directory_iterator(base_)) {
      if (entry.path().filename() != "run") finding("an entry written beside the run folder", entry.path().native());
    }
    for (const auto& entry : std::filesystem::directory_iterator(base_ / "run")) {
      const auto name = entry.path().filename();
      if (name != "archive" && name != "dest") finding("an entry written beside the destination", name.native());
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base_ / "run" / "dest")) {
      if (entry.is_symlink()) finding("a link inside the destination", entry.path().native());
    }
    std::ifstream in(archive(), std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (after != bytes) finding("the archive changed", "");
  }

  void check_recorded(const std::vector<InstalledFile>& files) const {
    std::uint64_t total = 0;
    for (const auto& file : files) {
      const std::filesystem::path relative(file.path);
      const bool climbs = std::ranges::any_of(relative, [](const auto& part) { return part == ".."; });
      if (relative.is_absolute() || climbs) finding("a recorded path that leaves the destination", file.path);
      std::error_code error;
      const auto size = std::filesystem::file_size(base_ / "run" / "dest" / relative, error);
      if (error || size != file.size_bytes) finding("a recorded file missing or of another size", file.path);
      total += size;
    }
    if (total > max_bytes) finding("more bytes written than the budget", "");
  }

  std::filesystem::path base_;
  AmpleSpace probe_;
};

}  // namespace launcher::fuzz
