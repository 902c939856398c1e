#pragma once
// The page's own address space: a custom URI scheme that serves the embedded front end, and the rule
// that the web view never leaves it.
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app_context/context.hpp"

namespace launcher::desktop {

inline constexpr std::string_view asset_scheme = "launcher";
inline constexpr std::string_view app_origin = "launcher://localhost";

// The address of a page of the embedded front end ("index.html" gives "launcher://localhost/index.html").
std::string app_url(std::string_view page);
// True for the application's own pages and assets, whatever the path; false for every other address.
bool is_app_uri(std::string_view uri);
// The content type that the web view gets for an asset path.
std::string_view content_type(std::string_view path);

// Registers the scheme, secure and CORS-enabled, on `web_context`; requests are answered from the
// context's embedded assets, decompressed here, with the configured policy on every page. `context`
// must outlive the web context.
void register_asset_scheme(WebKitWebContext* web_context, const app_context::Context& context);

}  // namespace launcher::desktop
