/*
 * Answers the web view's requests for the application's own addresses and tells those addresses
 * from foreign ones. Registration ties the scheme to `serve_request`, which looks the path up in
 * the embedded assets and replies with the body, its content type and, when the asset has one, its
 * policy header. `app_url` builds addresses that `is_app_uri` accepts.
 */
#include "shell/asset_scheme.hpp"

#include <array>
#include <utility>

namespace launcher::desktop {
namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const app_context::Context*>(data);
  // WebKit does not decode compressed bodies of scheme responses: the asset leaves here decompressed.
  const auto served =
      context.assets.serve(webkit_uri_scheme_request_get_path(request), context.config.content_security_policy);
  if (!served) {
    // The error stays this function's own after the call, so it is freed here.
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", webkit_uri_scheme_request_get_uri(request));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = served->body.size();
  // `g_bytes_new` copies the body, so the response does not depend on `served`, which ends with
  // this function. The stream and the response take references of their own, which is why the
  // local ones are dropped.
  GBytes* bytes = g_bytes_new(served->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type(served->path)).c_str());
  if (served->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// `page` comes without a leading slash, since one is added here.
std::string app_url(std::string_view page) { return std::string(app_origin) + "/" + std::string(page); }

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return false;
  uri.remove_prefix(app_origin.size());
  return uri.empty() || uri.front() == '/';
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
  }};
  // The comparison is case-sensitive, so "logo.PNG" gets the fallback. The order of the table does
  // not matter: "data.json" does not end with ".js".
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

void register_asset_scheme(WebKitWebContext* web_context, const app_context::Context& context) {
  const std::string scheme(asset_scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The cast only fits the C signature, as `serve_request` reads the context as const. No destroy
  // function is given because the context is not owned here.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_request,
                                         const_cast<app_context::Context*>(&context), nullptr);
}

}  // namespace launcher::desktop
