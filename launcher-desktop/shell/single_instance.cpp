#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/managed_path.hpp"

namespace launcher::desktop {
namespace {

using managed_path::OpenFile;

constexpr int connect_attempts = 50;  // 5 seconds for a first start that has the lock but no socket yet
constexpr auto connect_pause = std::chrono::milliseconds(100);
constexpr guint handover_timeout_seconds = 5;

std::string system_error(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

// A real folder (not a link), owned by us, that nobody else may enter.
bool private_folder(const std::filesystem::path& path) {
  struct stat entry {};
  return ::lstat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode) && entry.st_uid == ::getuid() &&
         (entry.st_mode & 077) == 0;
}

// A socket's address. A path too long for the address (a deep cache folder) is named through an open
// descriptor of its folder, "/proc/self/fd/<n>/<name>", which the address always holds; the descriptor
// stays open as long as the address is used.
struct SocketAddress {
  sockaddr_un address{};
  OpenFile folder;
};

std::expected<SocketAddress, std::string> socket_address(const std::filesystem::path& path) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  std::string name = path.native();
  if (name.size() >= sizeof(result.address.sun_path)) {
    result.folder = OpenFile(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (result.folder.fd() < 0)
      return std::unexpected(system_error("cannot open " + path.parent_path().string(), errno));
    name = "/proc/self/fd/" + std::to_string(result.folder.fd()) + "/" + path.filename().string();
    if (name.size() >= sizeof(result.address.sun_path)) return std::unexpected("socket name too long: " + name);
  }
  std::memcpy(result.address.sun_path, name.c_str(), name.size() + 1);
  return result;
}

const sockaddr* as_sockaddr(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(&address.address);
}

std::expected<OpenFile, std::string> open_lock_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error("cannot open " + path.string(), errno));
  return OpenFile(fd);
}

std::expected<OpenFile, std::string> listen_on(const std::filesystem::path& path) {
  const auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  OpenFile socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::unexpected(system_error("socket", errno));
  // We hold the lock, so a socket file left there belongs to an instance that has ended.
  ::unlink(path.c_str());
  if (::bind(socket.fd(), as_sockaddr(*address), sizeof(address->address)) != 0 || ::listen(socket.fd(), 8) != 0) {
    return std::unexpected(system_error("cannot listen on " + path.string(), errno));
  }
  return socket;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Hands `self` to the running instance. It may hold the lock without listening yet, so connecting is
// tried for a few seconds; a start that finds nobody still ends quietly.
void hand_over(const std::filesystem::path& path, const SecondStart& self) {
  const auto address = socket_address(path);
  if (!address) return;
  const auto message = encode_handover(self);
  for (int attempt = 0; attempt < connect_attempts; ++attempt) {
    OpenFile socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return;
    if (::connect(socket.fd(), as_sockaddr(*address), sizeof(address->address)) == 0) {
      write_all(socket.fd(), message);
      return;
    }
    std::this_thread::sleep_for(connect_pause);
  }
}

// One accepted connection, read on the main loop until its end.
struct Connection {
  OpenFile fd;
  std::string received;
  std::function<void(SecondStart)> on_second_start;
  guint read_source = 0, timeout_source = 0;

  ~Connection() {
    if (read_source != 0) g_source_remove(read_source);
    if (timeout_source != 0) g_source_remove(timeout_source);
  }
};

gboolean connection_timed_out(gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  connection->timeout_source = 0;
  delete connection;
  return G_SOURCE_REMOVE;
}

gboolean connection_readable(gint, GIOCondition, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  char buffer[4096];
  const auto got = ::read(connection->fd.fd(), buffer, sizeof(buffer));
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (got > 0 && connection->received.size() + static_cast<std::size_t>(got) <= max_handover_bytes) {
    connection->received.append(buffer, static_cast<std::size_t>(got));
    return G_SOURCE_CONTINUE;
  }
  connection->read_source = 0;
  std::optional<SecondStart> start;
  if (got == 0) start = decode_handover(connection->received);
  auto on_second_start = connection->on_second_start;
  delete connection;
  if (start) on_second_start(*std::move(start));
  return G_SOURCE_REMOVE;
}

struct Listener {
  std::function<void(SecondStart)> on_second_start;
};

gboolean connection_waiting(gint fd, GIOCondition, gpointer data) {
  const auto* listener = static_cast<Listener*>(data);
  const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) return G_SOURCE_CONTINUE;
  auto* connection = new Connection{OpenFile(accepted), {}, listener->on_second_start};
  connection->read_source =
      g_unix_fd_add(accepted, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), connection_readable, connection);
  connection->timeout_source = g_timeout_add_seconds(handover_timeout_seconds, connection_timed_out, connection);
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::string encode_handover(const SecondStart& start) {
  const nlohmann::json message = {{"args", start.args}, {"cwd", start.cwd}};
  // Arguments need not be UTF-8; only their presence matters to the running instance.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SecondStart> decode_handover(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array() || !message.contains("cwd") ||
      !message["cwd"].is_string()) {
    return std::nullopt;
  }
  SecondStart start{{}, message["cwd"].get<std::string>()};
  for (const auto& arg : message["args"]) {
    if (!arg.is_string()) return std::nullopt;
    start.args.push_back(arg.get<std::string>());
  }
  return start;
}

std::expected<std::filesystem::path, std::string> instance_folder(std::string_view identifier,
                                                                  const std::filesystem::path& cache) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/' && private_folder(runtime)) {
    return std::filesystem::path(runtime);
  }
  // In the user's own folder: a name in a folder every user shares could be taken first by another.
  const auto folder = cache / identifier;
  if (auto made = managed_path::create_private_folders(folder); !made) {
    return std::unexpected("cannot create " + folder.string() + ": " + made.error().display());
  }
  if (!private_folder(folder)) return std::unexpected(folder.string() + " is not a private folder of this user");
  return folder;
}

std::expected<std::optional<SingleInstance>, std::string> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                                  std::string_view identifier,
                                                                                  const SecondStart& self) {
  const auto socket_path = folder / (std::string(identifier) + ".sock");
  auto file = open_lock_file(folder / (std::string(identifier) + ".lock"));
  if (!file) return std::unexpected(file.error());
  auto lock = os::FileLock::try_lock_exclusive(std::move(*file));
  if (!lock) {
    if (lock.error() != std::errc::operation_would_block) return std::unexpected("lock: " + lock.error().message());
    hand_over(socket_path, self);
    return std::optional<SingleInstance>();
  }
  auto socket = listen_on(socket_path);
  if (!socket) return std::unexpected(socket.error());
  return std::optional<SingleInstance>(SingleInstance(std::move(*lock), std::move(*socket)));
}

void SingleInstance::listen(std::function<void(SecondStart)> on_second_start) {
  // Kept for the life of the process, like the socket it watches.
  auto* listener = new Listener{std::move(on_second_start)};
  g_unix_fd_add(socket_.fd(), G_IO_IN, connection_waiting, listener);
}

}  // namespace launcher::desktop
