#pragma once
// One launcher per user: the first start holds an exclusive lock on a file and listens on a Unix socket
// beside it, in a folder only the user can reach. A later start hands its arguments and working
// directory to the running one through that socket and ends, before it has a window.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_lock.hpp"

namespace launcher::desktop {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

// A hand-over longer than this is dropped unread.
inline constexpr std::size_t max_handover_bytes = 65536;

std::string encode_handover(const SecondStart& start);
// None for anything that is not a hand-over of ours.
std::optional<SecondStart> decode_handover(std::string_view text);

// $XDG_RUNTIME_DIR when it is a folder of the user's own that nobody else can enter; else
// <cache>/<identifier> in the user's cache folder, created with mode 0700 and refused unless it is
// still a folder of the user's that nobody else can enter.
std::expected<std::filesystem::path, std::string> instance_folder(std::string_view identifier,
                                                                  const std::filesystem::path& cache);

class SingleInstance {
 public:
  // The first start gets the held lock and the listening socket. When another start holds the lock,
  // `self` is handed to it and none is returned: the caller ends with status 0.
  static std::expected<std::optional<SingleInstance>, std::string> acquire(const std::filesystem::path& folder,
                                                                           std::string_view identifier,
                                                                           const SecondStart& self);

  SingleInstance(SingleInstance&&) = default;
  SingleInstance& operator=(SingleInstance&&) = default;

  // Every later start reaches `on_second_start` on the main loop; hand-overs that are too long, malformed
  // or not finished within 5 seconds are dropped.
  void listen(std::function<void(SecondStart)> on_second_start);

 private:
  SingleInstance(os::FileLock lock, managed_path::OpenFile socket)
      : lock_(std::move(lock)), socket_(std::move(socket)) {}

  os::FileLock lock_;
  managed_path::OpenFile socket_;
};

}  // namespace launcher::desktop
