#pragma once
// What the module's own files and tests share; not part of its interface.
#include "downloads/download_transfer.hpp"

namespace launcher::download_http {

// The client settings with the test's trust and addresses in place.
void apply_test_client(const TestClientSettings& test_client, http::ClientSettings& settings);

// Follows a redirect while fewer than 10 URLs of the chain have been visited (at most 9 redirects) and
// only to an address an artifact may have.
bool artifact_redirect_policy(const url::Url& next, const std::vector<url::Url>& visited);

}  // namespace launcher::download_http
