/*
 * Asks the configured endpoints, in order, for a release description and turns the first readable
 * one into an Update. For each endpoint the placeholders in its URL are filled in, the answer is
 * fetched within the release limit, parsed as JSON and read as a RemoteRelease. A failed request
 * or a document of the wrong shape moves on to the next endpoint, while a bad URL, a failed body
 * read or invalid JSON ends the check. The version rule and the choice of the platform's package
 * come after the loop.
 */
#include <array>

#include "transfer.hpp"
#include "updater/updater.hpp"

namespace updater {
namespace {

constexpr std::string_view default_target = "windows";

// Bytes 0x00-0x1F, 0x7F, 0x80 and up, and "+" become "%XX"; every other character stays.
std::string percent_encode_version(std::string_view text) {
  std::string out;
  // 1.2.0+5 becomes 1.2.0%2B5, because a bare plus in a query is often read as a blank.
  launcher::url::percent_encode(out, text, [](unsigned char c) { return c < 0x20 || c >= 0x7F || c == '+'; });
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that itself contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A URL serializer writes "{" and "}" as "%7B" and "%7D" in a path and leaves them in a query, so each
// placeholder is looked for in both forms.
Outcome<launcher::url::Url> templated_url(const launcher::url::Url& endpoint, const Updater& updater,
                                          std::string_view target) {
  const std::array<std::pair<std::string_view, std::string>, 4> values = {{
      {"current_version", percent_encode_version(updater.current_version().to_string())},
      {"target", std::string(target)},
      {"arch", std::string(updater.arch())},
      {"bundle_type", std::string(package_kind_name(current_package_kind()))},
  }};
  auto text = endpoint.href();
  for (const auto& [name, value] : values) replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : values) replace_all(text, "{{" + std::string(name) + "}}", value);
  // Parsed again because the inserted values can change the URL's structure or make it invalid.
  auto url = launcher::url::parse(text);
  if (!url) return failure(UpdaterError::wrap(ErrorKind::UrlParse, url.error().reason));
  return std::move(*url);
}

// Deeper documents are refused: copying or writing the kept manifest walks it recursively.
constexpr int max_manifest_depth = 128;

Outcome<nlohmann::json> parse_manifest(const std::vector<std::uint8_t>& body) {
  bool too_deep = false;
  auto value = nlohmann::json::parse(
      body.begin(), body.end(),
      [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // The flag latches: once one level is too deep, each later event is refused as well. It
        // also tells this case from a syntax error, which yields a discarded value too.
        too_deep = too_deep || depth > max_manifest_depth;
        return !too_deep;
      },
      false);
  if (value.is_discarded() || too_deep) {
    return failure(UpdaterError::wrap(ErrorKind::Json, too_deep ? "the update response nests deeper than " +
                                                                      std::to_string(max_manifest_depth) + " levels"
                                                                : "the update response is not valid JSON"));
  }
  return value;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

constexpr int no_content = 204;

}  // namespace

Outcome<std::optional<Update>> Updater::check(const launcher::runtime::StopSignal& stop) const {
  const auto headers = transfer::with_accept(context_.headers, "application/json");
  const std::string target = target_.value_or(std::string(default_target));
  std::optional<UpdaterError> remembered;
  std::optional<nlohmann::json> raw_manifest;
  std::optional<RemoteRelease> release;

  for (const auto& endpoint : endpoints_) {
    auto url = templated_url(endpoint, *this, target);
    if (!url) return failure(url.error());
    const auto client = transfer::make_client(context_, context_.request_timeout);
    if (!client) return failure(client.error());
    auto response = transfer::send(*client, *url, headers, stop);
    if (!response) {
      if (stop.stop_requested()) return failure(response.error());
      remembered = response.error();
      continue;
    }
    // 204 is a definite answer of no update, even when an earlier endpoint failed.
    if (response->status() == no_content) return std::nullopt;
    // Not remembered: when every endpoint answers 404 the result is NoRelease, but when one of
    // them could not be reached, that error is reported instead.
    if (!is_success(response->status())) continue;
    auto body = transfer::read_body(*response, context_.release_limit, {}, stop);
    if (!body) return failure(body.error());
    auto value = parse_manifest(*body);
    if (!value) return failure(value.error());
    auto read = RemoteRelease::deserialize(*value);
    if (!read) {
      remembered = read.error();
      continue;
    }
    // Drops the failures of earlier endpoints, so an error still held after the loop means that no
    // release was read.
    remembered.reset();
    raw_manifest = std::move(*value);
    release = std::move(*read);
    break;
  }
  if (remembered) return failure(*remembered);
  if (!release) return failure(UpdaterError(ErrorKind::NoRelease));

  const bool offered =
      version_rule_ ? version_rule_(current_version_, *release) : newer_version_only(current_version_, *release);
  // Done before the rule's answer is looked at, so a failed selection is reported even when the
  // version is not offered.
  auto download = select_release_platform(*this, *release, current_package_kind());
  if (!download) return failure(download.error());
  if (!offered) return std::nullopt;

  Update update{.context = context_,
                .current_version = current_version_.to_string(),
                .version = release->version.to_string(),
                .date = release->pub_date,
                .notes = release->notes,
                .raw_manifest = std::move(*raw_manifest),
                .download_url = std::move(download->url),
                .signature = std::move(download->signature),
                .target = target};
  update.context.request_timeout.reset();  // the check's own time-out is not handed on
  return update;
}

}  // namespace updater
