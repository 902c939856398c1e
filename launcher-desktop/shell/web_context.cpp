#include "shell/web_context.hpp"

#include <filesystem>

#include "os/managed_path.hpp"
#include "shell/asset_scheme.hpp"

namespace launcher::desktop {
namespace {

// Where WebKitGTK runs them from.
constexpr const char* bubblewrap = "/usr/bin/bwrap";
constexpr const char* dbus_proxy = "/usr/bin/xdg-dbus-proxy";

void make_web_view_folders() {
  const char* program = g_get_prgname();
  if (program == nullptr) return;
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    // WebKit does without a folder it cannot make; the start does not depend on it.
    (void)managed_path::create_private_folders(std::filesystem::path(base) / program);
  }
}

}  // namespace

WebKitWebContext* new_web_context(const app_context::Context& context) {
  make_web_view_folders();
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(web_context, web_sandbox_usable());
  register_asset_scheme(web_context, context);
  return web_context;
}

bool web_sandbox_usable() {
  if (!g_file_test(dbus_proxy, G_FILE_TEST_IS_EXECUTABLE)) return false;
  // The namespaces WebKit has bubblewrap make for the web process. Without user namespaces for this
  // user (or inside a container that forbids them) this fails at once.
  const char* argv[] = {bubblewrap,      "--ro-bind",     "/",  "/",         "--unshare-pid", "--unshare-ipc",
                        "--unshare-uts", "--unshare-net", "--", "/bin/true", nullptr};
  gint status = 0;
  const auto quiet = GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, quiet, nullptr, nullptr, nullptr, nullptr, &status,
                    nullptr)) {
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

}  // namespace launcher::desktop
