#pragma once
// A game's install manifest from the catalog API, and the rules every manifest and artifact address
// must meet before anything is downloaded or installed, wherever the manifest came from.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/records/manifest.hpp"
#include "base/url.hpp"
#include "catalog/api.hpp"
#include "os/http_client.hpp"
#include "runtime/stop_signal.hpp"

namespace launcher::download_http {

// GET "/api/games/<id>/manifest", read (at most 1 MiB), validated and checked to belong to `game_id`
// byte for byte. One request, no retry; nothing is written.
Result<InstallManifest> fetch_install_manifest(const api::ApiClient& client, std::string_view game_id,
                                               const runtime::StopSignal& stop = {});

// The first rule the manifest breaks: "INVALID_MANIFEST", "INVALID_INSTALLATION_PATH" for an entry
// point or file name that is no valid relative path, "INVALID_ARTIFACT_URL" for an artifact address.
Result<void> validate_install_manifest(const InstallManifest& manifest);

// https, or http to exactly "localhost", "127.0.0.1" or "[::1]"; no user name, password or fragment;
// at most 8,192 UTF-16 code units. Otherwise "INVALID_ARTIFACT_URL".
Result<url::Url> validate_artifact_url(std::string_view address);

// The first value of a header, unchanged, or none when absent; "INVALID_DOWNLOAD_RESPONSE" when it
// holds anything but visible ASCII and tabs.
Result<std::optional<std::string>> header_text(const http::Response& response, std::string_view name);

}  // namespace launcher::download_http
