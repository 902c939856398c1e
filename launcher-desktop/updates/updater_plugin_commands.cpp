/*
 * Answers the page's update commands in two stages: the arguments are read and checked first, and
 * only then is anything looked up, fetched or installed. A check puts the found update in the web
 * view's resource table and replies with its id; a download takes that id and either stores the
 * verified bytes under a second id for a later install, or installs them at once. Stored updates
 * are shared and constant, so per-call headers, time-outs and relaunch choices go onto private
 * copies. Failures come back as text.
 */
#include "updates/updater_plugin_commands.hpp"

#include <memory>
#include <vector>

#include "base/url.hpp"

namespace launcher::updater_plugin {

namespace {

using nlohmann::json;
using Reply = nlohmann::ordered_json;
// One message on a download's progress channel: "event" (the variant's name), then its "data".
using DownloadEvent = nlohmann::ordered_json;
using desktop::ChannelSend;
using updater::ErrorKind;
using updater::Outcome;
using updater::UpdaterError;

using Bytes = std::vector<std::uint8_t>;

// The shell's refusal of an argument, before any work starts.
struct InvalidArgument {
  std::string message;
};

// For an optional argument there are two layers: the outer one fails on a wrong value, the inner
// one is empty when the page gave none.
template <class T>
using Read = std::expected<T, InvalidArgument>;

// Holds a view and a reference, not copies, so it must not outlive the call whose arguments it
// reads.
class Arguments {
 public:
  Arguments(std::string_view command, const json& arguments) : command_(command), arguments_(arguments) {}

  // A missing key and an explicit null both count as not given. The kind test runs before the
  // conversion: with `is_number_unsigned`, 5000 is taken, while -1, 1.5 and "5000" are refused.
  template <class T>
  Read<std::optional<T>> optional(const char* key, bool (json::*is_kind)() const) const {
    const auto it = arguments_.find(key);
    if (it == arguments_.end() || it->is_null()) return std::nullopt;
    if (!((*it).*is_kind)()) return invalid(key);
    return it->template get<T>();
  }

  Read<std::uint32_t> id(const char* key) const {
    const auto it = arguments_.find(key);
    // The range is tested on the JSON number, before the narrowing: 4294967296 would otherwise
    // become id 0. A missing id is refused too, since there is no default for it.
    if (it == arguments_.end() || !it->is_number_integer() || *it < 0 || *it > UINT32_MAX) return invalid(key);
    return it->get<std::uint32_t>();
  }

  // Takes an array of two-string arrays and keeps its order and its duplicates. One malformed pair
  // refuses the whole list. Only the shape is checked here, not whether the names and values are
  // legal in HTTP.
  Read<std::optional<updater::Headers>> headers() const {
    const auto it = arguments_.find("headers");
    if (it == arguments_.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) return invalid("headers");
    updater::Headers headers;
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return invalid("headers");
      headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return headers;
  }

  Read<ChannelSend> channel(const ChannelOpener& open) const {
    const auto it = arguments_.find("onEvent");
    // `open` may be an empty function, which must not be called; that case, a missing argument and
    // one that names no channel end in the same refusal.
    auto channel = it == arguments_.end() || !open ? std::nullopt : open(*it);
    if (!channel) return invalid("onEvent");
    return *std::move(channel);
  }

 private:
  std::unexpected<InvalidArgument> invalid(std::string_view key) const {
    return std::unexpected(
        InvalidArgument{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`"});
  }

  std::string_view command_;
  const json& arguments_;
};

desktop::PluginReply reject(const UpdaterError& error) { return std::unexpected(error.display()); }

std::string invalid_id(std::uint32_t id) { return "The resource id " + std::to_string(id) + " is invalid."; }

// The shared pointer keeps the object alive for the caller even if the table drops its entry while
// a download or an install is running.
template <class T>
std::expected<std::shared_ptr<const T>, std::string> lookup(const desktop::ResourceTable& table, std::uint32_t id) {
  auto object = table.get<T>(id);
  if (!object) return std::unexpected(invalid_id(id));
  return object;
}

// The private copy a download works on: the given headers replace all of the update's, every pair kept.
Outcome<updater::Update> download_copy(const updater::Update& update, const std::optional<updater::Headers>& headers,
                                       std::optional<std::uint64_t> timeout_ms) {
  // The stored update may be in use by other calls, so changes go to a copy. Every header is
  // checked before the list is put in place, and an empty list clears the update's headers, while
  // no list keeps them.
  auto copy = update;
  if (headers) {
    for (const auto& [name, value] : *headers) {
      if (!updater::is_header_name(name)) return updater::failure(UpdaterError(ErrorKind::InvalidHeaderName));
      if (!updater::is_header_value(value)) return updater::failure(UpdaterError(ErrorKind::InvalidHeaderValue));
    }
    copy.context.headers = *headers;
  }
  if (timeout_ms) copy.context.request_timeout = std::chrono::milliseconds(*timeout_ms);
  return copy;
}

// Downloads and verifies `update`, telling the page "Started" with the first chunk, "Progress" for
// every chunk and "Finished" at the end of the body. A send that fails is ignored.
Outcome<Bytes> download_with_events(const updater::Update& update, const ChannelSend& send) {
  // A body of 10 bytes in chunks of 6 and 4 gives "Started" with contentLength 10, "Progress" 6,
  // "Progress" 4, then "Finished". When the length is unknown, contentLength is null. The events
  // only inform the page; the returned outcome decides success.
  bool first_chunk = true;
  const auto on_chunk = [&](std::size_t chunk_length, std::optional<std::uint64_t> content_length) {
    if (first_chunk) {
      first_chunk = false;
      const auto length = content_length ? DownloadEvent(*content_length) : DownloadEvent(nullptr);
      send(DownloadEvent{{"event", "Started"}, {"data", {{"contentLength", length}}}}.dump());
    }
    send(DownloadEvent{{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}}.dump());
  };
  return update.download(on_chunk, [&] { send(R"({"event":"Finished"})"); });
}

struct DownloadArguments {
  std::uint32_t rid;
  ChannelSend send;
  std::optional<updater::Headers> headers;
  std::optional<std::uint64_t> timeout;
};

// The first bad argument in this order is the one named in the refusal. The id comes before the
// channel, so a bad id opens no channel.
Read<DownloadArguments> read_download(const Arguments& args, const CommandContext& context) {
  auto rid = args.id("rid");
  if (!rid) return std::unexpected(rid.error());
  auto send = args.channel(context.open_channel);
  if (!send) return std::unexpected(send.error());
  auto headers = args.headers();
  if (!headers) return std::unexpected(headers.error());
  auto timeout = args.optional<std::uint64_t>("timeout", &json::is_number_unsigned);
  if (!timeout) return std::unexpected(timeout.error());
  return DownloadArguments{*rid, *std::move(send), *std::move(headers), *timeout};
}

// The looked-up update's private copy with the call's headers and time-out, downloaded and verified.
struct Downloaded {
  updater::Update update;
  Bytes bytes;
};

std::expected<Downloaded, std::string> download(const DownloadArguments& args, const CommandContext& context,
                                                std::optional<bool> relaunch) {
  const auto update = lookup<updater::Update>(context.resources, args.rid);
  if (!update) return std::unexpected(update.error());
  auto copy = download_copy(**update, args.headers, args.timeout);
  if (!copy) return std::unexpected(copy.error().display());
  // Without a value the copy keeps the update's own choice. It is returned beside the bytes so
  // that an install straight afterwards uses the same settings.
  if (relaunch) copy->context.relaunch_after_install = *relaunch;
  auto bytes = download_with_events(*copy, args.send);
  if (!bytes) return std::unexpected(bytes.error().display());
  return Downloaded{*std::move(copy), *std::move(bytes)};
}

desktop::PluginReply check(const Arguments& args, const CommandContext& context) {
  const auto headers = args.headers();
  if (!headers) return std::unexpected(headers.error().message);
  const auto timeout = args.optional<std::uint64_t>("timeout", &json::is_number_unsigned);
  if (!timeout) return std::unexpected(timeout.error().message);
  const auto proxy = args.optional<std::string>("proxy", &json::is_string);
  if (!proxy) return std::unexpected(proxy.error().message);
  const auto target = args.optional<std::string>("target", &json::is_string);
  if (!target) return std::unexpected(target.error().message);

  auto builder = context.builder();
  // These headers go into a builder that already carries the configured ones, unlike a download's
  // headers, which replace the whole list.
  for (const auto& [name, value] : headers->value_or(updater::Headers{})) {
    auto with_header = std::move(builder).set_header(name, value);
    if (!with_header) return reject(with_header.error());
    builder = *std::move(with_header);
  }
  // `*timeout` asks whether a value was given, not whether it is non-zero: a time-out of 0 is
  // passed on as well.
  if (*timeout) builder = std::move(builder).set_request_timeout(std::chrono::milliseconds(**timeout));
  if (*proxy) {
    auto url = url::parse(**proxy);
    if (!url) return reject(UpdaterError::wrap(ErrorKind::UrlParse, url.error().reason));
    builder = std::move(builder).set_proxy_url(*std::move(url));
  }
  if (*target) builder = std::move(builder).set_target_override(**target);
  const auto updater = std::move(builder).build();
  if (!updater) return reject(updater.error());
  auto found = updater->check();
  if (!found) return reject(found.error());
  // Being up to date is a normal reply of null, not a rejection.
  if (!*found) return Reply(nullptr);

  Reply date = nullptr;
  if ((*found)->date) {
    // The date is formatted before the update enters the table, so a date that cannot be written
    // leaves no entry behind.
    auto text = format_release_date(*(*found)->date);
    if (!text) return reject(text.error());
    date = *std::move(text);
  }
  auto update = std::make_shared<const updater::Update>(**std::move(found));
  const auto rid = context.resources.add(update);
  // The manifest was read into a sorted JSON value: its objects come out with their members in
  // ascending byte order of the names, whatever order the server used.
  return Reply{{"rid", rid},
               {"currentVersion", update->current_version},
               {"version", update->version},
               {"date", date},
               {"body", update->notes ? Reply(*update->notes) : Reply(nullptr)},
               {"rawJson", Reply(update->raw_manifest)}};
}

desktop::PluginReply download_command(const Arguments& args, const CommandContext& context) {
  const auto read = read_download(args, context);
  if (!read) return std::unexpected(read.error().message);
  auto downloaded = download(*read, context, std::nullopt);
  if (!downloaded) return std::unexpected(downloaded.error());
  // The reply is the bare id, which the page hands back as "bytesRid" to install.
  return context.resources.add(std::make_shared<const Bytes>(std::move(downloaded->bytes)));
}

desktop::PluginReply install(const Arguments& args, const CommandContext& context) {
  const auto update_rid = args.id("updateRid");
  if (!update_rid) return std::unexpected(update_rid.error().message);
  const auto bytes_rid = args.id("bytesRid");
  if (!bytes_rid) return std::unexpected(bytes_rid.error().message);
  const auto relaunch = args.optional<bool>("restartAfterInstall", &json::is_boolean);
  if (!relaunch) return std::unexpected(relaunch.error().message);

  const auto update = lookup<updater::Update>(context.resources, *update_rid);
  if (!update) return std::unexpected(update.error());
  const auto bytes = lookup<Bytes>(context.resources, *bytes_rid);
  if (!bytes) return std::unexpected(bytes.error());
  // Without a relaunch choice the stored update installs directly. With one, a copy carries it, so
  // a later install of the same id still sees the update's own setting.
  auto installed = [&] {
    if (!*relaunch) return (*update)->install(**bytes, context.installer);
    auto copy = **update;
    copy.context.relaunch_after_install = **relaunch;
    return copy.install(**bytes, context.installer);
  }();
  if (!installed) return reject(installed.error());
  // The bytes are dropped only after a successful install. After a failure they stay in the table,
  // and the page can try again without a new download.
  context.resources.close(*bytes_rid);
  return Reply(nullptr);
}

// Here the bytes stay local and are freed on return, so the page has no second id to manage.
desktop::PluginReply download_and_install(const Arguments& args, const CommandContext& context) {
  const auto read = read_download(args, context);
  if (!read) return std::unexpected(read.error().message);
  const auto relaunch = args.optional<bool>("restartAfterInstall", &json::is_boolean);
  if (!relaunch) return std::unexpected(relaunch.error().message);
  auto downloaded = download(*read, context, *relaunch);
  if (!downloaded) return std::unexpected(downloaded.error());
  const auto installed = downloaded->update.install(downloaded->bytes, context.installer);
  if (!installed) return reject(installed.error());
  return Reply(nullptr);
}

}  // namespace

// Traced on "2026-12-17 11:04:59.250+02:00": the first 19 characters are copied, the separator
// becomes "T", the fraction "250" shrinks to "25", and the offset is appended, giving
// "2026-12-17T11:04:59.25+02:00".
Outcome<std::string> format_release_date(std::string_view text) {
  // The text passed the RFC 3339 reader, so its first 19 characters are the date and time of day.
  std::string out(text.substr(0, 19));
  out[10] = 'T';
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    // An offset must follow the fraction in RFC 3339, so `end` is a real position. Digits past the
    // ninth are cut, not rounded.
    const auto end = text.find_first_not_of("0123456789", at + 1);
    auto digits = text.substr(at + 1, std::min<std::size_t>(end - at - 1, 9));
    while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
    // A fraction of zeros alone, such as ".000", disappears together with its point.
    if (!digits.empty()) out += "." + std::string(digits);
    at = end;
  }
  const auto offset = text.substr(at);
  // Skipping the sign lets "+00:00" and "-00:00" both become "Z".
  if (offset == "Z" || offset == "z" || offset.substr(1) == "00:00") return out + "Z";
  // The two hour digits are read by hand: "+24:00" gives 2 * 10 + 4 = 24 and fails, "+23:59"
  // passes.
  if ((offset[1] - '0') * 10 + (offset[2] - '0') > 23) return updater::failure(UpdaterError(ErrorKind::DateFormat));
  return out + std::string(offset);
}

std::optional<desktop::PluginReply> run_command(std::string_view command, const json& arguments,
                                                const CommandContext& context) {
  const Arguments args(command, arguments);
  if (command == "check") return check(args, context);
  if (command == "download") return download_command(args, context);
  if (command == "install") return install(args, context);
  if (command == "download_and_install") return download_and_install(args, context);
  return std::nullopt;
}

}  // namespace launcher::updater_plugin
