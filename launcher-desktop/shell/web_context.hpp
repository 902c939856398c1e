#pragma once
// The web view's WebKit context, kept to what the page needs: its own scheme, WebKit's data and cache
// folders private to the user, and the web process sandboxed where this machine can do it.
#include <webkit2/webkit2.h>

#include "app_context/context.hpp"

namespace launcher::desktop {

// A new context with the asset scheme registered. WebKit's own folders ($XDG_DATA_HOME/<program> and
// $XDG_CACHE_HOME/<program>, its defaults) are made 0700 first when they are missing; the web process
// runs in WebKit's sandbox when `web_sandbox_usable`. `context` must outlive the web context.
WebKitWebContext* new_web_context(const app_context::Context& context);

// Whether WebKit's sandbox can start the web process here: bubblewrap makes the namespaces WebKit asks
// for, and WebKit's D-Bus proxy is installed. Where it cannot, WebKit would end the whole program.
bool web_sandbox_usable();

}  // namespace launcher::desktop
