/*
 * Turns a named call from the page into one C++ call and its JSON answer. invoke_dispatch answers
 * three names on the caller's thread and looks the others up in a fixed table, whose bodies run on
 * a detached thread with a Context and a CommandArgs made there. A body that needs arguments goes
 * through with_args and take_all, which hand over typed values or end the command with a refusal.
 * reply then turns the returned Result into an Answer, which holds JSON text on both sides, so it
 * is passed to the page as it is.
 */
#include "commands/dispatch.hpp"

#include <map>
#include <memory>
#include <tuple>

#include "catalog/access.hpp"
#include "catalog/sync.hpp"
#include "commands/catalog_commands.hpp"
#include "commands/command_args.hpp"
#include "commands/download_commands.hpp"
#include "commands/emulator_commands.hpp"
#include "commands/game_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/update_commands.hpp"
#include "runtime/detached_thread.hpp"
#include "state/app_state.hpp"
#include "state/shutdown.hpp"
#include "updates/update_operations.hpp"

namespace launcher::desktop {
namespace {

using commands::CommandArgs;

// The answer's JSON text, or the rejection's.
using Answer = std::expected<std::string, std::string>;

// Quotes and escapes the text, so a plain message can stand where JSON text is expected: the two
// letters id come back as four characters, with the quotes included.
std::string json_string(std::string_view text) {
  json::Writer writer;
  writer.string(text);
  return writer.take();
}

// The reply writer: a record's JSON text as a command's answer; a record that cannot be written (a path
// that is not Unicode text) rejects the command with the writer's failure instead.
template <class T>
Answer to_reply_json(const T& record) {
  auto written = json::write(record);
  if (!written) return std::unexpected(written.error().to_value());
  return *std::move(written);
}

// An error leaves as its to_value() text and a value as its record's JSON. T is deduced from
// Result<T>, so a bare record has to be wrapped in a Result first, as the update_state and
// update_cancel answers are.
template <class T>
Answer reply(const Result<T>& result) {
  if (!result) return std::unexpected(result.error().to_value());
  // A void success has no record to write, yet the answer must still be JSON text, hence the
  // literal null.
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else {
    return to_reply_json(*result);
  }
}

// The arguments in the order given; the first one that cannot be taken ends the command.
template <class... T, class... Key>
std::expected<std::tuple<T...>, std::string> take_all(const CommandArgs& args, Key... keys) {
  // Each slot starts out holding a default value, not an error, so T must be default
  // constructible. Slots after a refused one still look filled, which is why `failed` is tracked
  // apart from them.
  std::tuple<std::expected<T, std::string>...> taken;
  bool failed = false;
  std::string refusal;
  // V comes from the slot's own type, so a slot for an optional reaches CommandArgs::take as an
  // optional and accepts an absent or null key.
  auto take_one = [&]<class V>(std::expected<V, std::string>& slot, std::string_view key) {
    if (failed) return;
    slot = args.take<V>(key);
    if (!slot) {
      failed = true;
      refusal = slot.error();
    }
  };
  // The comma fold runs left to right and pairs each slot with the key at the same position;
  // unequal counts of types and keys do not compile. For download_move with {"id":"a"}, id is
  // taken and the refusal names index. With {} the refusal names id, and index is not looked up at
  // all.
  std::apply([&](auto&... slot) { (take_one(slot, keys), ...); }, taken);
  if (failed) return std::unexpected(json_string(refusal));
  // Reached only when no take failed, so each slot holds a value and can be dereferenced.
  return std::apply([](auto&... slot) { return std::tuple<T...>(std::move(*slot)...); }, taken);
}

// What a body may use besides its arguments. It lives on the command thread's stack until the body
// returns, so bodies and their inner lambdas may refer to it but must not keep a reference for
// later work.
struct Context {
  Shell shell;
  AppState& state;
  runtime::BlockingPool& pool;
};

using Body = Answer (*)(const Context&, const CommandArgs&);

// The types are named by the caller, while F and the keys are deduced. The body runs before this
// returns, or not at all when a key is refused, so it can capture its surroundings by reference.
template <class... T, class F>
Answer with_args(const CommandArgs& args, F body, auto... keys) {
  auto taken = take_all<T...>(args, keys...);
  if (!taken) return std::unexpected(taken.error());
  // Moving the tuple passes its values as rvalues, so a body that takes strings, lists or paths by
  // value gets them without a copy.
  return std::apply(body, *std::move(taken));
}

// Dereferences catalog_access, so the application state must have it set before a sync is asked
// for; the access commands rely on the same rule.
sync::SyncContext sync_context(const Context& c) {
  return {c.state.gate(), c.state.sync_lock, *c.state.catalog_access, c.state.store, c.pool};
}

// Every command that runs as a task of its own. A name that is not here is unknown.
const std::map<std::string, Body, std::less<>>& task_commands() {
  // Built on the first call, which the language makes safe when threads race for it, and only read
  // afterwards, so lookups need no lock. The outer lambdas capture nothing, since only then do
  // they convert to the plain Body pointer.
  static const std::map<std::string, Body, std::less<>> table{
      {"catalog_query",
       [](const Context& c, const CommandArgs& a) {
         // The whole CatalogQuery sits under this one key; its fields are not taken as separate
         // arguments.
         return with_args<CatalogQuery>(
             a, [&](CatalogQuery query) { return reply(commands::catalog_query(c.state, c.pool, std::move(query))); },
             "query");
       }},
      {"catalog_game",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::catalog_game(c.state, c.pool, std::move(id))); }, "id");
       }},
      {"catalog_consoles",
       [](const Context& c, const CommandArgs&) { return reply(commands::catalog_consoles(c.state, c.pool)); }},
      {"catalog_state",
       [](const Context& c, const CommandArgs&) { return reply(commands::catalog_state(c.state, c.pool)); }},
      {"download_pause",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::download_pause(c.state, std::move(id))); }, "id");
       }},
      {"download_resume",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::download_resume(c.state, std::move(id))); }, "id");
       }},
      {"download_cancel",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::download_cancel(c.state, std::move(id))); }, "id");
       }},
      {"download_remove",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::vector<std::string>>(
             a, [&](std::vector<std::string> ids) { return reply(commands::download_remove(c.state, std::move(ids))); },
             "ids");
       }},
      {"download_clear",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::vector<DownloadStatus>>(
             a,
             [&](std::vector<DownloadStatus> statuses) {
               return reply(commands::download_clear(c.state, std::move(statuses)));
             },
             "statuses");
       }},
      {"download_move",
       [](const Context& c, const CommandArgs& a) {
         // The types, the lambda's parameters and the keys are matched by position, so all three
         // lists have to change together.
         return with_args<std::string, std::uint64_t>(
             a,
             [&](std::string id, std::uint64_t index) {
               return reply(commands::download_move(c.state, std::move(id), index));
             },
             "id", "index");
       }},
      {"download_prioritize",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::download_prioritize(c.state, std::move(id))); }, "id");
       }},
      {"download_concurrency_set",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::uint8_t>(
             a, [&](std::uint8_t value) { return reply(commands::download_concurrency_set(c.state, value)); }, "value");
       }},
      {"download_enqueue",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::download_enqueue(c.state, std::move(id))); }, "id");
       }},
      {"download_refresh",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::download_refresh(c.state, std::move(id))); }, "id");
       }},
      {"download_list",
       [](const Context& c, const CommandArgs&) { return reply(commands::download_list(c.state, c.pool)); }},
      {"game_state",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::game_state(c.state, c.pool, std::move(id))); }, "id");
       }},
      {"game_prepare",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::game_prepare(c.state, c.pool, std::move(id))); }, "id");
       }},
      {"game_uninstall",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a,
             [&](std::string id) { return reply(commands::game_uninstall(c.shell, c.state, c.pool, std::move(id))); },
             "id");
       }},
      {"game_launch",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::game_launch(c.shell, c.state, std::move(id))); }, "id");
       }},
      {"emulator_configure",
       [](const Context& c, const CommandArgs& a) {
         // Keys are compared with the page's JSON as text. The C++ parameter can be renamed
         // freely, but another spelling of this literal would refuse the calls the page sends now.
         return with_args<std::string>(
             a,
             [&](std::string profile_id) {
               return reply(commands::emulator_configure(c.shell, c.state, std::move(profile_id)));
             },
             "profileId");
       }},
      {"session_stop",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a, [&](std::string id) { return reply(commands::session_stop(c.state, std::move(id))); }, "id");
       }},
      {"favorite_set",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string, bool>(
             a,
             [&](std::string id, bool favorite) {
               return reply(commands::favorite_set(c.state, c.pool, std::move(id), favorite));
             },
             "id", "favorite");
       }},
      {"catalog_sync", [](const Context& c, const CommandArgs&) { return reply(sync::sync_catalog(sync_context(c))); }},
      {"access_state",
       [](const Context& c, const CommandArgs&) {
         return reply(access::access_state(c.state.gate(), *c.state.catalog_access));
       }},
      {"access_connect",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string>(
             a,
             [&](std::string token) {
               return reply(access::access_connect(c.state.gate(), *c.state.catalog_access, std::move(token)));
             },
             "token");
       }},
      {"emulator_register",
       [](const Context& c, const CommandArgs& a) {
         // profileId and version are both strings, so swapping their two keys would still compile
         // and register the wrong values. A missing or null core becomes nullopt, while a missing
         // binary refuses the command.
         return with_args<std::string, std::filesystem::path, std::optional<std::filesystem::path>, std::string>(
             a,
             [&](std::string profile_id, std::filesystem::path binary, std::optional<std::filesystem::path> core,
                 std::string version) {
               return reply(commands::emulator_register(c.state, c.pool, std::move(profile_id), std::move(binary),
                                                        std::move(core), std::move(version)));
             },
             "profileId", "binary", "core", "version");
       }},
      {"emulator_profiles",
       [](const Context& c, const CommandArgs&) { return reply(commands::emulator_profiles_task(c.state, c.pool)); }},
      {"system_file_import",
       [](const Context& c, const CommandArgs& a) {
         return with_args<std::string, std::filesystem::path>(
             a,
             [&](std::string profile_id, std::filesystem::path source) {
               return reply(commands::system_file_import(c.state, c.pool, std::move(profile_id), std::move(source)));
             },
             "profileId", "source");
       }},
      {"emulator_package_prepare",
       [](const Context& c, const CommandArgs& a) {
         // An absent key and an explicit null both give nullopt, whereas [] gives an empty list,
         // so the preparation can tell the two cases apart.
         return with_args<std::string, std::optional<std::vector<EmulatorPackageSource>>>(
             a,
             [&](std::string profile_id, std::optional<std::vector<EmulatorPackageSource>> sources) {
               return reply(
                   commands::emulator_package_prepare(c.state, c.pool, std::move(profile_id), std::move(sources)));
             },
             "profileId", "sources");
       }},
      {"access_disconnect",
       [](const Context& c, const CommandArgs&) {
         return reply(access::access_disconnect(c.state.gate(), *c.state.catalog_access));
       }},
      {"update_check", [](const Context& c, const CommandArgs&) { return reply(commands::update_check(c.state)); }},
      {"update_download",
       [](const Context& c, const CommandArgs&) { return reply(commands::update_download(c.state)); }},
      {"update_cancel",
       [](const Context& c, const CommandArgs&) {
         return reply(Result<UpdateState>(updates::cancel_update(c.state.updates)));
       }},
      {"update_install",
       [](const Context& c, const CommandArgs&) {
         // The installing step is passed in as a function, which leaves it to update_install when,
         // or whether, to call it.
         return reply(commands::update_install(c.state, c.pool, updates::install_update));
       }},
  };
  return table;
}

}  // namespace

// Goes through json_string, so a quote or backslash in the page's name is escaped and the
// rejection stays valid JSON.
std::string command_not_found(std::string_view name) {
  return json_string("Command " + std::string(name) + " not found");
}

// True means the answer has been given or a thread now owes it, even if the command itself fails.
// The names compared first hide a table entry of the same name.
bool invoke_dispatch(const Shell& shell, Invocation invocation) {
  // This and the next two names need no thread, so they are answered before the function returns,
  // even when no new thread could be started.
  if (invocation.name == "app_close") {
    request_shutdown(shell);
    invocation.answer(true, "null");
    return true;
  }
  if (invocation.name == "update_state") {
    const auto answer = reply(Result<UpdateState>(app_state(shell).updates.update_state_snapshot()));
    invocation.answer(answer.has_value(), answer ? *answer : answer.error());
    return true;
  }
  // The stop is set on the caller's thread at once, without queueing behind the preparation it is
  // meant to end.
  if (invocation.name == "emulator_package_cancel") {
    commands::emulator_package_cancel(app_state(shell));
    invocation.answer(true, "null");
    return true;
  }
  const auto command = task_commands().find(invocation.name);
  if (command == task_commands().end()) return false;
  // One thread per command: a command waiting at the gate or for a reply never holds up another.
  const auto pending = std::make_shared<Invocation>(std::move(invocation));
  // Both the new thread and the failure path below need the answer callback, so the invocation is
  // shared; moved into the lambda alone, it would be lost when no thread starts. The shell and the
  // body pointer are copied, because the caller's frame may be gone by the time they are used.
  const bool started = runtime::start_detached([shell, body = command->second, pending] {
    const Context context{shell, app_state(shell), shell.port->blocking_pool()};
    // The arguments are parsed here, on the command's own thread. A body that takes no key ignores
    // them, so catalog_state still answers when the text is [1], while catalog_game refuses its
    // id.
    const auto answer = body(context, CommandArgs(pending->name, pending->args));
    pending->answer(answer.has_value(), answer ? *answer : answer.error());
  });
  // The lambda never ran in this case, so this is still the only call of the answer.
  if (!started) pending->answer(false, runtime::local_task_failed().to_value());
  return true;
}

}  // namespace launcher::desktop
