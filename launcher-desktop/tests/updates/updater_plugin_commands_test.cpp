// The updater's page commands under a grant that allows them, against the scripted HTTPS channel: run
// directly with a web view's table, a recording channel and a recording installer start, and through
// the plugin registry as the shell calls them.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "support/temp_folder.hpp"
#include "update_server.hpp"
#include "updates/updater_plugin.hpp"
#include "updates/updater_plugin_commands.hpp"

namespace launcher::updater_plugin {
namespace {

using nlohmann::json;
using Reply = nlohmann::ordered_json;
using test_server::Request;
using test_server::Response;

// The full names the registry knows the commands by, needed for the grant; run() below passes only
// the part after the bar.
const std::vector<std::string> updater_commands = {"plugin:updater|check", "plugin:updater|download",
                                                   "plugin:updater|install", "plugin:updater|download_and_install"};

// A "headers" argument: pairs of name and value.
json header_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json out = json::array();
  for (const auto& [name, value] : pairs) out.push_back(json::array({name, value}));
  return out;
}

// An install that starts leaves its installer's folder for the installer: in a temporary folder of the test's.
class UpdaterPluginCommands : public testing::Test {
 protected:
  UpdaterPluginCommands() {
    auto context = desktop::test::context_with({{"updater", channel.settings()}});
    // The grant matters for calls through the registry; run() calls the command function directly.
    context.authority = desktop::test::grant(updater_commands);
    app = desktop::App::create(std::move(context), {});
    UpdaterPluginBuilder builder;
    // Adds the channel's CA file to the client configuration, without which the HTTPS client would
    // have no ground to accept the test server's certificate.
    builder.client_settings = [ca = channel.ca_file()](updater::ClientConfig client) {
      client.ca_file = ca;
      return client;
    };
    EXPECT_TRUE(app->register_plugin(std::move(builder).build()));
    // Both answers are read from members at request time, so a test changes the release or the
    // package between two calls by assigning `manifest` or `installer`.
    channel.server().set_handler([this](const Request& request) {
      if (request.target == "/latest.json") return Response::json(manifest);
      if (request.target == "/setup.exe") return installer;
      return Response::text(404, "no");
    });
  }

  // Takes the table as a parameter so that the same fixture can act as different web views; events
  // and started installers land in the same lists for all of them.
  CommandContext context(desktop::ResourceTable& resources) {
    return {resources,
            [this](const json&) -> std::optional<desktop::ChannelSend> {
              return [this](const std::string& event) { return events.push_back(event), true; };
            },
            [this] { return updater_builder(*app); },
            {[this](const updater::InstallerCommand& command) {
               // The command is recorded before the outcome is returned, so a start that fails is
               // listed in `started` too. The outcome is read at call time and can be changed
               // between installs.
               started.push_back(command);
               return start_outcome;
             },
             [] {},
             {}}};
  }
  // The view's name picks the table, and with it the ids the command can see. The result is
  // dereferenced unchecked, so `command` has to be one that run_command answers.
  desktop::PluginReply run(std::string_view command, const json& args, std::string_view webview = "main") {
    const auto resources = app->resource_table(webview);
    return *run_command(command, args, context(*resources));
  }
  desktop::ResourceTable& table(std::string_view webview = "main") { return *app->resource_table(webview); }

  // The values of header `name` in the last request for `target`.
  std::vector<std::string> sent_header(std::string_view target, std::string_view name) {
    std::vector<std::string> values;
    const auto requests = channel.server().requests();
    // Walks back from the newest request and stops at the first one for `target`, so values from
    // earlier requests never mix in. The result is empty both when the header is missing and when
    // no such request was made.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->target != target) continue;
      for (const auto& [key, value] : it->headers) {
        // Header names compare without regard to case. The name is copied into a string because a
        // string_view need not end in a null byte.
        if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) values.push_back(value);
      }
      break;
    }
    return values;
  }

  const launcher::test::TempFolder temp_{"updater-commands"};
  // Declared after the folder and before the channel and the app: TMPDIR points into the folder
  // before they are built, and on the way out they go first, then the variable, then the folder.
  const launcher::test::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  updates::test::UpdateChannel channel;
  // Needs `channel` for its signature, so it has to be declared after it.
  std::string manifest = channel.manifest("1.0.13", "/setup.exe", channel.signature());
  Response installer = Response::text(200, updates::test::installer_bytes, "application/octet-stream");
  std::shared_ptr<desktop::App> app;
  std::vector<std::string> events;
  std::vector<updater::InstallerCommand> started;
  updater::Outcome<void> start_outcome;
};

// Follows two checks of one release through separate download and install calls, then through the
// combined command, counting table entries at each step: 2 after the checks, 3 with the bytes, 2
// again after the install.
TEST_F(UpdaterPluginCommands, CheckDownloadAndInstallThroughTheTable) {
  const auto first = run("check", json::object());
  ASSERT_TRUE(first) << first.error();
  const auto second = run("check", json::object());
  EXPECT_NE((*first)["rid"], (*second)["rid"]);
  EXPECT_EQ((*first)["version"], "1.0.13");
  EXPECT_EQ(json((*first)["rawJson"]), json::parse(manifest));
  EXPECT_EQ(table().size(), 2u);
  // The lookup is by type as well as id, so this also shows that the entries are updates.
  for (const auto& found : {*first, *second}) EXPECT_TRUE(table().get<updater::Update>(found["rid"]));

  const auto bytes = run("download", {{"rid", (*first)["rid"]}, {"onEvent", 1}});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":300002}})");
  EXPECT_EQ(events.back(), R"({"event":"Finished"})");

  // Swapped ids fail on the update id; nothing is closed.
  const auto swapped = run("install", {{"updateRid", *bytes}, {"bytesRid", (*first)["rid"]}});
  EXPECT_EQ(swapped, std::unexpected("The resource id " + bytes->dump() + " is invalid."));
  EXPECT_EQ(table().size(), 3u);

  // With the restart switched off, the installer still gets its passive and update switches but no
  // /R.
  ASSERT_TRUE(run("install", {{"updateRid", (*first)["rid"]}, {"bytesRid", *bytes}, {"restartAfterInstall", false}}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].parameters.starts_with("/P /UPDATE")) << started[0].parameters;
  EXPECT_EQ(started[0].parameters.find("/R"), std::string::npos);
  EXPECT_EQ(table().size(), 2u);  // the bytes are closed, the update stays

  const auto tables_before = table().size();
  // The combined command hands the bytes directly to the install, so no entry is added, and the
  // update's own entry stays as well.
  ASSERT_TRUE(run("download_and_install", {{"rid", (*second)["rid"]}, {"onEvent", 1}}));
  EXPECT_EQ(table().size(), tables_before);
}

TEST_F(UpdaterPluginCommands, NoUpdateAndHeaderFailuresLeaveTheTableAlone) {
  // 1.0.0 is below the running 1.0.12, so the check succeeds with null and stores nothing.
  manifest = channel.manifest("1.0.0", "/setup.exe", channel.signature());
  EXPECT_EQ(run("check", json::object()), Reply(nullptr));
  EXPECT_EQ(run("check", {{"headers", json::array({json::array({"bad name", "v"})})}}).error(),
            "invalid HTTP header name");
  // The table is still empty, so any id fails, and the message repeats the number that was passed.
  EXPECT_EQ(run("download", {{"rid", 7}, {"onEvent", 1}}).error(), "The resource id 7 is invalid.");
  EXPECT_EQ(table().size(), 0u);
}

// The reply's own keys come in a fixed order, while objects inside rawJson are sorted by bytes:
// "Zeta" comes before "notes" because capitals sort first, and "éclair" comes last because its
// first UTF-8 byte lies above ASCII. Arrays keep their order. The date is rewritten to .5Z, yet
// rawJson keeps pub_date as sent. Without pub_date and notes, the keys date and body stay, with
// null.
TEST_F(UpdaterPluginCommands, MetadataKeepsItsKeyOrderAndTheManifestsObjectsAreSorted) {
  const auto url = channel.server().url("/setup.exe");
  // The url is written before the signature on purpose: the expected text has them the other way
  // round, which shows the sorting in nested objects too.
  const auto platforms =
      R"({"windows-x86_64-nsis":{"url":")" + url + R"(","signature":")" + channel.signature() + "\"}}";
  const struct {
    std::string manifest;
    std::string metadata_after_rid;
  } rows[] = {
      {R"({"version":"1.0.13","pub_date":"2026-12-17T11:04:59.500+00:00","platforms":)" + platforms +
           R"(,"notes":"Correções","éclair":{"b":1,"a":2},"Zeta":[{"y":1,"x":2}]})",
       R"("currentVersion":"1.0.12","version":"1.0.13","date":"2026-12-17T11:04:59.5Z","body":"Correções",)"
       R"("rawJson":{"Zeta":[{"x":2,"y":1}],"notes":"Correções","platforms":{"windows-x86_64-nsis":{"signature":")" +
           channel.signature() + R"(","url":")" + url +
           R"("}},"pub_date":"2026-12-17T11:04:59.500+00:00","version":"1.0.13","éclair":{"a":2,"b":1}}})"},
      {R"({"version":"1.0.13","platforms":)" + platforms + "}",
       R"("currentVersion":"1.0.12","version":"1.0.13","date":null,"body":null,"rawJson":{"platforms":)"
       R"({"windows-x86_64-nsis":{"signature":")" +
           channel.signature() + R"(","url":")" + url + R"("}},"version":"1.0.13"}})"},
  };
  for (const auto& row : rows) {
    manifest = row.manifest;
    const auto found = run("check", json::object());
    ASSERT_TRUE(found) << found.error();
    // The id is not fixed, so it is taken from the reply itself; the remaining text must match to
    // the byte, key order included.
    EXPECT_EQ(found->dump(), "{\"rid\":" + (*found)["rid"].dump() + "," + row.metadata_after_rid);
  }
}

// Of two headers whose names differ only in case, the check sends the later one: "1" then "2"
// arrives as "2" alone. A tab is allowed in a value, the control bytes 0x01 and 0x7f are not, and
// one bad header fails the whole call even after a good one.
TEST_F(UpdaterPluginCommands, HeaderRulesOfTheCheck) {
  const struct {
    json headers;
    std::string error;                // "" when the check succeeds
    std::vector<std::string> x_test;  // the values of X-Test the manifest request carried
  } rows[] = {
      {header_pairs({{"X-Test", "1"}, {"x-test", "2"}}), "", {"2"}},
      {header_pairs({{"X-Test", "a\tb"}}), "", {"a\tb"}},
      {header_pairs({{"bad name", "v"}}), "invalid HTTP header name", {}},
      {header_pairs({{"X-Test", "v\x01"}}), "failed to parse header value", {}},
      {header_pairs({{"bad name", "v\x01"}}), "invalid HTTP header name", {}},  // the name is judged first
      {header_pairs({{"X-Test", "1"}, {"X-Other", "v\x7f"}}), "failed to parse header value", {}},
  };
  for (const auto& row : rows) {
    const auto requests_before = channel.server().requests().size();
    const auto found = run("check", {{"headers", row.headers}});
    EXPECT_EQ(found ? "" : found.error(), row.error) << row.headers;
    if (row.error.empty()) {
      EXPECT_EQ(sent_header("/latest.json", "X-Test"), row.x_test) << row.headers;
    } else {
      // Headers are judged before anything is sent, so a refused check must not add a request.
      EXPECT_EQ(channel.server().requests().size(), requests_before) << row.headers;
    }
  }
}

// Null headers fall back to those given to the check. A list replaces them entirely, so an empty
// list sends neither header. Unlike in the check, repeated names are both sent: "1" and "2" arrive
// together.
TEST_F(UpdaterPluginCommands, HeaderRulesOfTheDownload) {
  // One update serves all rows, so X-Check shows whether the headers stored with it were used for
  // a download.
  const auto found = run("check", {{"headers", header_pairs({{"X-Check", "c"}})}});
  ASSERT_TRUE(found) << found.error();
  const struct {
    json headers;
    std::string error;
    std::vector<std::string> x_test, x_check;  // the values the installer request carried
  } rows[] = {
      {nullptr, "", {}, {"c"}},  // the check's own headers
      {header_pairs({{"X-Test", "1"}, {"x-test", "2"}}), "", {"1", "2"}, {}},
      {json::array(), "", {}, {}},
      {header_pairs({{"bad name", "v"}}), "invalid HTTP header name", {}, {}},
      {header_pairs({{"X-Test", "v\x7f"}}), "failed to parse header value", {}, {}},
  };
  for (const auto& row : rows) {
    const auto size_before = table().size();
    const auto bytes = run("download", {{"rid", (*found)["rid"]}, {"onEvent", 1}, {"headers", row.headers}});
    EXPECT_EQ(bytes ? "" : bytes.error(), row.error) << row.headers;
    EXPECT_EQ(table().size(), size_before + (row.error.empty() ? 1 : 0)) << row.headers;
    // A refused row may have sent no request, and sent_header would then answer from an earlier
    // row's.
    if (!row.error.empty()) continue;
    EXPECT_EQ(sent_header("/setup.exe", "X-Test"), row.x_test) << row.headers;
    EXPECT_EQ(sent_header("/setup.exe", "X-Check"), row.x_check) << row.headers;
  }
}

TEST_F(UpdaterPluginCommands, DownloadEventsComeInOrderAndOnlyAVerifiedPackageIsKept) {
  auto without_length = installer;
  // Sent in chunks, the body carries no Content-Length, so "Started" has to report null.
  without_length.chunked = true;
  auto too_large = installer;
  // One byte above 2^28. Only the declared length is changed, the body stays at 300,002 bytes, so
  // the refusal rests on the header and comes before any event.
  too_large.content_length = 268'435'457;
  const struct {
    std::string name;
    std::string announced;  // the version the manifest announces; the package is signed for 1.0.13
    Response installer;
    // Null and discarded mean different things here: null is a "Started" whose length is unknown,
    // discarded is no "Started" at all.
    Reply content_length;    // of "Started"; discarded: no "Started"
    std::uint64_t progress;  // the sum of the "Progress" lengths
    // Kept apart because "Finished" reports the end of the transfer and not a good package: an
    // empty body and one signed for another version both finish, and neither is stored.
    bool finished, kept;
  } rows[] = {
      {"whole body", "1.0.13", installer, 300'002, 300'002, true, true},
      {"no Content-Length", "1.0.13", without_length, nullptr, 300'002, true, true},
      {"no chunk", "1.0.13", Response::text(200, ""), Reply(Reply::value_t::discarded), 0, true, false},
      {"signed for another version", "1.0.14", installer, 300'002, 300'002, true, false},
      {"declared too large", "1.0.13", too_large, Reply(Reply::value_t::discarded), 0, false, false},
  };
  for (const auto& row : rows) {
    manifest = channel.manifest(row.announced, "/setup.exe", channel.signature());
    installer = row.installer;
    const auto found = run("check", json::object());
    ASSERT_TRUE(found) << row.name << ": " << found.error();
    // The list is shared by the rows, and the walk below starts at its first entry.
    events.clear();
    const auto size_before = table().size();
    const auto bytes = run("download", {{"rid", (*found)["rid"]}, {"onEvent", 1}});
    EXPECT_EQ(bytes.has_value(), row.kept) << row.name;
    // Only a package that passed adds an entry; a failed download leaves the table at its old
    // size.
    EXPECT_EQ(table().size(), size_before + (row.kept ? 1 : 0)) << row.name;

    // "Started" with the first chunk, then one "Progress" per chunk, then "Finished".
    std::size_t at = 0;
    // `at` moves through the events once, and each step starts where the one before stopped, so an
    // event out of order stays unread and fails the final size check.
    if (!row.content_length.is_discarded()) {
      ASSERT_FALSE(events.empty()) << row.name;
      EXPECT_EQ(events[at++], Reply({{"event", "Started"}, {"data", {{"contentLength", row.content_length}}}}).dump())
          << row.name;
      EXPECT_TRUE(at < events.size() && events[at].starts_with(R"({"event":"Progress")")) << row.name;
    }
    std::uint64_t progress = 0;
    // How the body is cut into chunks is not fixed, so only the sum of the lengths is compared,
    // not their number.
    for (; at < events.size() && events[at].starts_with(R"({"event":"Progress")"); ++at) {
      progress += json::parse(events[at])["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(progress, row.progress) << row.name;
    if (row.finished) {
      // The bound is tested before the index is used and moved on, so a missing "Finished" fails
      // the row without reading past the end.
      EXPECT_TRUE(at < events.size() && events[at++] == R"({"event":"Finished"})") << row.name;
    }
    // Nothing may follow. For the row declared too large, `at` is still 0 here, so the list must
    // be empty.
    EXPECT_EQ(at, events.size()) << row.name;
  }
}

// The bytes are closed only after the installer has started, so a failed start can be tried again
// with the same ids and without another download.
TEST_F(UpdaterPluginCommands, InstallKeepsBothIdsUntilAStartSucceeds) {
  const auto found = run("check", json::object());
  ASSERT_TRUE(found) << found.error();
  const auto rid = (*found)["rid"];
  const auto bytes = run("download", {{"rid", rid}, {"onEvent", 1}});
  ASSERT_TRUE(bytes) << bytes.error();
  // The same arguments serve three installs: one whose start fails, one that works, and one after
  // the bytes are gone.
  const json install = {{"updateRid", rid}, {"bytesRid", *bytes}};

  start_outcome =
      updater::failure(updater::UpdaterError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
  const auto failed = run("install", install);
  ASSERT_FALSE(failed);
  // The start's error reaches the page as its display text, unchanged.
  EXPECT_EQ(failed.error(), start_outcome.error().display());
  EXPECT_TRUE(table().get<updater::Update>(rid));
  EXPECT_TRUE(table().get<std::vector<std::uint8_t>>(*bytes));

  start_outcome = {};
  EXPECT_EQ(run("install", install), Reply(nullptr));
  EXPECT_TRUE(table().get<updater::Update>(rid));
  // Success closes the bytes but not the update, so the page can download again without a new
  // check.
  EXPECT_FALSE(table().get<std::vector<std::uint8_t>>(*bytes));
  // The update id still resolves, so the third attempt gets as far as the bytes' id and names that
  // one.
  EXPECT_EQ(run("install", install).error(), "The resource id " + bytes->dump() + " is invalid.");
}

// A missing value and a null both leave the decision to the update, which restarts here, so they
// give the same parameters as true. Only false takes /R and /ARGS away.
TEST_F(UpdaterPluginCommands, RestartAfterInstallOverridesTheUpdatesOwnSetting) {
  const auto found = run("check", json::object());
  ASSERT_TRUE(found) << found.error();
  const struct {
    // Null is a case of its own, so a discarded value marks the row whose argument is left out
    // altogether.
    json restart;  // discarded: absent
    std::string parameters;
  } rows[] = {
      {json(json::value_t::discarded), "/P /UPDATE /R /ARGS"},
      {nullptr, "/P /UPDATE /R /ARGS"},
      {false, "/P /UPDATE"},
      {true, "/P /UPDATE /R /ARGS"},
  };
  for (const auto& row : rows) {
    json download = {{"rid", (*found)["rid"]}, {"onEvent", 1}};
    if (!row.restart.is_discarded()) download["restartAfterInstall"] = row.restart;
    const auto size_before = table().size();
    // Cleared for each row, so the count of 2 below stands for one start by download_and_install
    // and one by install.
    started.clear();
    EXPECT_EQ(run("download_and_install", download), Reply(nullptr)) << row.restart;
    EXPECT_EQ(table().size(), size_before) << row.restart;

    // Downloaded anew in each row, because the install that follows closes the bytes.
    const auto bytes = run("download", {{"rid", (*found)["rid"]}, {"onEvent", 1}});
    json install = {{"updateRid", (*found)["rid"]}, {"bytesRid", *bytes}};
    if (!row.restart.is_discarded()) install["restartAfterInstall"] = row.restart;
    EXPECT_EQ(run("install", install), Reply(nullptr)) << row.restart;
    ASSERT_EQ(started.size(), 2u) << row.restart;
    for (const auto& command : started) EXPECT_EQ(command.parameters, row.parameters) << row.restart;
  }
}

// An id means something only together with the table of the view that received it. "other" gets
// the same message as for an id that never existed, and its attempts change neither table.
TEST_F(UpdaterPluginCommands, IdsAreValidOnlyInTheirOwnWebView) {
  const auto found = run("check", json::object());
  ASSERT_TRUE(found) << found.error();
  const auto bytes = run("download", {{"rid", (*found)["rid"]}, {"onEvent", 1}});
  ASSERT_TRUE(bytes) << bytes.error();
  const auto invalid = [](const Reply& id) { return "The resource id " + id.dump() + " is invalid."; };
  EXPECT_EQ(run("download", {{"rid", (*found)["rid"]}, {"onEvent", 1}}, "other").error(), invalid((*found)["rid"]));
  // Both ids are foreign here; the message names the update id because that one is looked up
  // first.
  EXPECT_EQ(run("install", {{"updateRid", (*found)["rid"]}, {"bytesRid", *bytes}}, "other").error(),
            invalid((*found)["rid"]));
  EXPECT_EQ(table("other").size(), 0u);
  EXPECT_EQ(table().size(), 2u);
}

TEST_F(UpdaterPluginCommands, ThroughTheRegistryEachCallIsATaskAndEventsReachThePagesChannel) {
  // Guards `sent`, since the callback may run on the thread of the command's task while the test's
  // own thread waits.
  std::mutex mutex;
  std::vector<std::pair<long long, std::string>> sent;
  const desktop::PageCallback to_page = [&](long long handler, std::string value) {
    std::lock_guard lock(mutex);
    sent.emplace_back(handler, std::move(value));
    return false;  // the page is gone: the download goes on
  };
  // Goes through the registry with the full command name, so arguments, grant and page channel are
  // handled as for a real call, and waits for the reply.
  const auto call = [&](std::string_view command, json args) {
    return desktop::test::invoke_and_wait(*app, {"plugin:updater|" + std::string(command), "main", true},
                                          std::move(args), to_page);
  };
  const auto found = call("check", json::object());
  ASSERT_TRUE(found) << found.error();
  // Without onEvent the call fails on its arguments, and the message names both the argument and
  // the command.
  EXPECT_EQ(call("download", {{"rid", (*found)["rid"]}}).error(), "invalid args `onEvent` for command `download`");
  // The channel number in onEvent comes back as the handler of each event, which is why 9 is
  // expected below.
  const auto bytes = call("download", {{"rid", (*found)["rid"]}, {"onEvent", {{"channel", 9}}}});
  ASSERT_TRUE(bytes) << bytes.error();
  // The callback has answered false to each event, yet the whole package arrived and was stored.
  EXPECT_TRUE(table().get<std::vector<std::uint8_t>>(*bytes));
  std::lock_guard lock(mutex);
  // The least a download with a body sends: "Started", one "Progress" and "Finished".
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), std::make_pair(9LL, std::string(R"({"event":"Started","data":{"contentLength":300002}})")));
  EXPECT_EQ(sent.back(), std::make_pair(9LL, std::string(R"({"event":"Finished"})")));
}

// Both z and a zero offset, even -00:00, are written as Z. The fraction keeps at most nine digits,
// so .1234567891 becomes .123456789, and loses trailing zeros. Other offsets stay without moving
// the time, which lets the first and last representable years through unharmed.
TEST(ReleaseDate, IsWrittenInItsOneForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-12-17T11:04:59Z", "2026-12-17T11:04:59Z"},
      {"2026-12-17t11:04:59.2500+00:00", "2026-12-17T11:04:59.25Z"},
      {"2026-12-17T11:04:59.000-03:00", "2026-12-17T11:04:59-03:00"},
      {"2026-12-17T11:04:59z", "2026-12-17T11:04:59Z"},
      {"2026-12-17T11:04:59-00:00", "2026-12-17T11:04:59Z"},
      {"0000-01-01T00:00:00.000000001+23:59", "0000-01-01T00:00:00.000000001+23:59"},
      {"9999-12-31T23:59:59.1234567891+05:30", "9999-12-31T23:59:59.123456789+05:30"},
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(format_release_date(text), written) << text;
  // 23:59 is accepted as an offset above; 24:00 is not, and gives an error instead of a changed
  // date.
  EXPECT_EQ(format_release_date("2026-12-17T11:04:59+24:00").error().display(), "Failed to format date");
}

}  // namespace
}  // namespace launcher::updater_plugin
