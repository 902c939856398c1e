/*
 * Starts and stops sessions on behalf of the page. Both launches take the operation gate, settle
 * on a profile id and meet in `launched`, which starts the session first and then tells the page,
 * so an error from there can also mean that a session is running. The stop goes straight to the
 * session manager.
 */
#include "commands/session_commands.hpp"

#include "catalog/store.hpp"
#include "commands/event_delivery.hpp"
#include "install/install.hpp"

namespace launcher::commands {
namespace {

// A failed read of the installation is returned as it is; the catalog is asked just when the read
// succeeds and finds no installation.
Result<std::string> console_slug(const LibraryStore& store, const std::string& game_id) {
  auto installation = install::read_installation(store, game_id);
  if (!installation) return std::unexpected(installation.error());
  if (*installation) return (*installation)->manifest.console_slug;
  auto game = store::read_game_detail(store, game_id);
  if (!game) return std::unexpected(game.error());
  return game->game.console_slug;
}

// The session goes on when the page cannot be told; only the answer becomes "EVENT_DELIVERY".
Result<Session> launched(const desktop::Shell& shell, desktop::AppState& state, std::optional<std::string> game_id,
                         std::string profile_id) {
  auto session = session::launch_session(state.sessions, std::move(game_id), std::move(profile_id));
  if (!session) return session;
  // The event carries the same session record that the command answers with.
  auto payload = json::write(*session);
  if (!payload) return std::unexpected(payload.error());
  if (auto emitted = shell.port->emit("session-changed", *payload); !emitted) {
    return std::unexpected(event_delivery_error(emitted.error()));
  }
  return session;
}

}  // namespace

Result<Session> game_launch(const desktop::Shell& shell, desktop::AppState& state, std::string id) {
  // The guard is a named local, so the gate stays held through the launch and the emit.
  const auto guard = state.begin_operation();
  if (!guard) return std::unexpected(guard.error());
  auto profile_id = console_slug(state.store, id);
  if (!profile_id) return std::unexpected(profile_id.error());
  return launched(shell, state, std::move(id), *std::move(profile_id));
}

Result<Session> emulator_configure(const desktop::Shell& shell, desktop::AppState& state, std::string profile_id) {
  const auto guard = state.begin_operation();
  if (!guard) return std::unexpected(guard.error());
  // Without a game id the session belongs to the profile alone.
  return launched(shell, state, std::nullopt, std::move(profile_id));
}

Result<void> session_stop(desktop::AppState& state, std::string id) {
  const auto guard = state.begin_operation();
  if (!guard) return std::unexpected(guard.error());
  return session::stop_session(*state.sessions, id);
}

}  // namespace launcher::commands
