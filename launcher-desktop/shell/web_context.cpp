#include "shell/web_context.hpp"

#include <stdlib.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/managed_path.hpp"
#include "shell/asset_scheme.hpp"

namespace launcher::desktop {
namespace {

// Where WebKitGTK runs them from.
constexpr const char* bubblewrap = "/usr/bin/bwrap";
constexpr const char* dbus_proxy = "/usr/bin/xdg-dbus-proxy";
// WebKit's own setting: set to anything but "0", it starts the web process without the sandbox.
constexpr const char* sandbox_disabled_setting = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// The longest name WebKit gives a socket in the runtime folder (its D-Bus and accessibility proxies').
constexpr std::string_view longest_socket_name = "/webkitgtk/a11y-proxy-XXXXXX";

void make_web_view_folders() {
  const char* program = g_get_prgname();
  if (program == nullptr) return;
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    // Made 0700 when missing, and made so when found more open (the page's storage is in them). WebKit
    // does without a folder it cannot make; the start does not depend on it.
    const auto folder = std::filesystem::path(base) / program;
    (void)managed_path::create_private_folders(folder);
    (void)managed_path::make_private(folder);
  }
}

// Why the machine cannot run the web process in WebKit's sandbox; none when it can.
std::optional<std::string> machine_refuses_sandbox() {
  if (!g_file_test(dbus_proxy, G_FILE_TEST_IS_EXECUTABLE)) return std::string(dbus_proxy) + " is missing";
  // The namespaces WebKit has bubblewrap make for the web process. Without user namespaces for this
  // user (or inside a container that forbids them) this fails at once.
  const char* argv[] = {bubblewrap,      "--ro-bind",     "/",  "/",         "--unshare-pid", "--unshare-ipc",
                        "--unshare-uts", "--unshare-net", "--", "/bin/true", nullptr};
  gint status = 0;
  const auto quiet = GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, quiet, nullptr, nullptr, nullptr, nullptr, &status,
                    nullptr) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    return "bubblewrap cannot make the web process's namespaces here";
  }
  return std::nullopt;
}

bool holds_webkit_sockets(std::string_view folder) {
  return folder.size() + longest_socket_name.size() < sizeof(sockaddr_un::sun_path);
}

// The runtime folder WebKit would use is $XDG_RUNTIME_DIR; without it, GLib's stand-in (the cache folder)
// may be open to others and is often too deep.
bool runtime_folder_fits() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime != '\0' && holds_webkit_sockets(runtime) &&
         g_file_test(runtime, G_FILE_TEST_IS_DIR);
}

// The folder made for WebKit, removed when the process ends through exit or quick_exit, as every end of the
// desktop application does but a crash.
std::string made_runtime_folder;

void remove_made_runtime_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(made_runtime_folder, ignored);
}

// A new folder of the user's alone (mkdtemp makes it 0700) in the temporary folder, or in /tmp when that
// one's path is too long; none when neither can hold it.
std::optional<std::string> make_runtime_folder() {
  for (const std::string base : {g_get_tmp_dir(), "/tmp"}) {
    std::string folder = base + "/launcher-XXXXXX";
    if (holds_webkit_sockets(folder) && ::mkdtemp(folder.data()) != nullptr) return folder;
  }
  return std::nullopt;
}

// GLib, and so WebKit, takes `folder` as the runtime folder; the environment is then put back, so that the
// programs the launcher starts (emulators) keep the user's own. False when GLib had taken another already.
bool give_glib_runtime_folder(const std::string& folder) {
  const char* set = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> before = set ? std::optional<std::string>(set) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  const bool taken = folder == g_get_user_runtime_dir();
  if (before) {
    ::setenv("XDG_RUNTIME_DIR", before->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  return taken;
}

// Why the web process cannot have its sandbox; none when it can.
std::optional<std::string> why_no_sandbox() {
  if (const char* off = std::getenv(sandbox_disabled_setting); off && std::strcmp(off, "0") != 0) {
    return std::string(sandbox_disabled_setting) + " is set";
  }
  if (auto refused = machine_refuses_sandbox()) return refused;
  if (runtime_folder_fits()) return std::nullopt;
  const auto folder = make_runtime_folder();
  if (!folder) return "no runtime folder short enough for WebKit's sockets could be made";
  made_runtime_folder = *folder;
  std::atexit(remove_made_runtime_folder);
  std::at_quick_exit(remove_made_runtime_folder);
  if (!give_glib_runtime_folder(*folder)) return "GLib had taken its runtime folder before the launcher could set it";
  return std::nullopt;
}

}  // namespace

bool prepare_web_sandbox() {
  const auto off = why_no_sandbox();
  if (off) std::fprintf(stderr, "Launcher: the page runs without WebKit's sandbox: %s\n", off->c_str());
  return !off;
}

WebKitWebContext* new_web_context(const app_context::Context& context, bool sandboxed) {
  make_web_view_folders();
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(web_context, sandboxed);
  register_asset_scheme(web_context, context);
  return web_context;
}

}  // namespace launcher::desktop
