#pragma once
// The web view's WebKit context, kept to what the page needs: its own scheme, WebKit's data and cache
// folders private to the user, and the web process sandboxed where this machine can do it.
#include <webkit2/webkit2.h>

#include "app_context/context.hpp"

namespace launcher::desktop {

// Whether the web process runs in WebKit's sandbox, decided before GTK starts: GLib keeps the first runtime
// folder it is asked for, and the sandbox puts its D-Bus proxy sockets there. The sandbox is on where
// bubblewrap makes the namespaces WebKit asks for and WebKit's D-Bus proxy is installed (where they are
// not, WebKit would end the whole program), unless WebKit's own setting turns it off. When the runtime
// folder is unset, missing or too long for those sockets (a socket's path holds 107 bytes), WebKit is given
// a short one of the user's alone (0700) in the temporary folder, removed when the process ends. When the
// page runs without the sandbox, for any reason, one line on standard error says so and why.
bool prepare_web_sandbox();

// A new context with the asset scheme registered. WebKit's own folders ($XDG_DATA_HOME/<program> and
// $XDG_CACHE_HOME/<program>, its defaults) are made 0700 first, when missing or found more open; the web
// process runs in WebKit's sandbox when `sandboxed`. `context` must outlive the web context.
WebKitWebContext* new_web_context(const app_context::Context& context, bool sandboxed);

}  // namespace launcher::desktop
