#pragma once
// Free space of the volume that receives a write. Extraction asks before every chunk and the artifact
// transfer before it grows a file; tests hand in a probe of their own to make a disk "fill up".
#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace launcher {

class SpaceProbe {
 public:
  virtual ~SpaceProbe() = default;
  // Free bytes on the volume holding `path`; a failed query is "FILESYSTEM_ERROR".
  virtual Result<std::uint64_t> available_bytes(const std::filesystem::path& path) const = 0;
};

namespace install {

// The real volume, asked afresh on every call (no cache: another program may fill the disk meanwhile).
class AvailableSpaceProbe final : public SpaceProbe {
 public:
  Result<std::uint64_t> available_bytes(const std::filesystem::path& path) const override;
};

inline const AvailableSpaceProbe available_space_probe{};

}  // namespace install
}  // namespace launcher
