// Where the focus lands when the user drives the page by keys alone: an action leaves it on the control that
// was pressed (busy for a moment, or turned into its other face), or takes it to what the action opened.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "support/install_fixture.hpp"
#include "support/store_fixture.hpp"
#include "test_server/server.hpp"
#include "window_fixture.hpp"

namespace launcher::desktop::window_test {
namespace {

// F9, which the page does not use, prints the focused element with what the page shows around it; the page
// never sees the key, so a read is no act of the user's. Elements are numbered as first read, so two reads
// tell whether the focus stayed on the same element.
constexpr std::string_view focus_script = R"JS(
  const ids = new WeakMap();
  let elements = 0;
  const texts = (selector) => [...document.querySelectorAll(selector)].map((element) => element.textContent.trim());
  window.addEventListener("keydown", (event) => {
    if (event.key !== "F9") return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const element = document.activeElement ?? document.body;
    if (!ids.has(element)) ids.set(element, ++elements);
    const body = element === document.body;
    print({ focus: {
      element: ids.get(element),
      body,
      tag: element.tagName.toLowerCase(),
      text: body ? "" : element.textContent.trim().replace(/\s+/g, " ").slice(0, 80),
      label: element.getAttribute("aria-label"),
      pressed: element.getAttribute("aria-pressed"),
      ariaDisabled: element.getAttribute("aria-disabled"),
      row: element.closest("[data-download-row]")?.dataset.downloadRow ?? null,
      profileList: element.closest(".profile-list") !== null,
      profileName: element.querySelector(".profile-name")?.textContent.trim() ?? null,
      dialog: document.querySelector('[role="dialog"][data-state="open"]') !== null,
      tabs: texts('[role="tab"][aria-selected="true"]'),
      alerts: texts('[role="alert"]'),
      statuses: texts('[role="status"]'),
      games: [...document.querySelectorAll(".game-open")].map((game) => game.getAttribute("aria-label")),
    } });
  }, true);
  window.addEventListener("DOMContentLoaded", () => print({ loaded: true }));
)JS";

using Focus = nlohmann::json;

struct Want {
  std::string what;
  std::function<bool(const Focus&)> is;
  // A focus that fails at once, whenever read: the page body, unless the page may not listen to keys yet.
  std::function<bool(const Focus&)> never = [](const Focus& focus) { return focus["body"] == true; };
};

Want labelled(const std::string& label) {
  return {"[" + label + "]", [=](const Focus& focus) { return focus["label"] == label; }};
}
Want showing(const std::string& text) {
  return {"\"" + text + "\"", [=](const Focus& focus) { return focus["text"] == text; }};
}
bool idle(const Focus& focus) { return focus["ariaDisabled"] != "true"; }
bool has(const Focus& list, const std::string& text) { return std::find(list.begin(), list.end(), text) != list.end(); }

std::string describe(const Focus& focus) {
  if (focus.is_null()) return "(no answer)";
  if (focus["body"] == true) return "<body>";
  std::string line = "<" + focus["tag"].get<std::string>() + " #" + focus["element"].dump() + ">";
  if (focus["label"].is_string()) line += " [" + focus["label"].get<std::string>() + "]";
  if (focus["text"] != "") line += " \"" + focus["text"].get<std::string>() + "\"";
  if (focus["ariaDisabled"].is_string()) line += " aria-disabled=" + focus["ariaDisabled"].get<std::string>();
  if (focus["row"].is_string()) line += " in row " + focus["row"].get<std::string>();
  return line;
}

class FocusByKeys : public LauncherWindow {
 protected:
  void TearDown() override {
    probe_.reset();
    files_.reset();
    api_.reset();
    LauncherWindow::TearDown();
  }

  // A catalog of `game` from the scripted HTTPS server, its one artifact answered by `artifact` over plain HTTP.
  std::vector<std::pair<std::string, std::string>> serve_catalog(const CatalogGame& game,
                                                                 test_server::Handler artifact) {
    files_.emplace(std::move(artifact));
    auto manifest = install_fixture::manifest_of(game.id, {rom_}, rom_.file_name, 'a', game.console_slug);
    manifest.artifacts[0].url = files_->url("/files/game.iso");
    const auto manifest_text = json::write(manifest).value();
    const auto snapshot_text = json::write(store_fixture::snapshot({game})).value();
    const auto ca = test_server::make_test_ca(root_);
    api_.emplace(
        [=](const test_server::Request& request) {
          if (request.target.starts_with("/api/catalog?")) return test_server::Response::json(snapshot_text);
          if (request.target == "/api/games/" + game.id + "/manifest") {
            return test_server::Response::json(manifest_text);
          }
          return test_server::Response::json(R"({"error":"not found"})", 404);
        },
        ca);
    return {{"LAUNCHER_PROBE_API_BASE", api_->url("")}, {"LAUNCHER_PROBE_CA_FILE", ca.ca_certificate.string()}};
  }

  void open(std::vector<std::pair<std::string, std::string>> environment = {}) {
    const auto base = probe_environment(write_script(probe_script_of(focus_script)));
    environment.insert(environment.begin(), base.begin(), base.end());
    probe_.emplace(start(LAUNCHER_PROBE, 1, {}, environment));
    window_ = window_of(*probe_);
    ASSERT_FALSE(window_.empty()) << read_file(err(1));
    // F9 is answered from then on.
    ASSERT_TRUE(wait_until([&] {
      return std::ranges::any_of(json_lines(1), [](const nlohmann::json& line) { return line.contains("loaded"); });
    })) << read_file(err(1));
  }

  void close() { terminate_and_expect_zero(*probe_); }

  void press(const std::string& key) { output_of("xdotool windowactivate --sync " + window_ + " key " + key); }

  // The answer to a press of F9, once it is printed.
  Focus read_focus() {
    const auto reads = [&] {
      std::vector<Focus> found;
      for (auto& line : json_lines(1)) {
        if (line.contains("focus")) found.push_back(std::move(line["focus"]));
      }
      return found;
    };
    const auto before = reads().size();
    press("F9");
    Focus newest;
    wait_until([&] {
      if (auto found = reads(); found.size() > before) newest = found.back();
      return !newest.is_null();
    });
    return newest;
  }

  // Presses `key` (none: only waits) and reads the focus until it is `want`. A walk of several presses reads
  // once after each, so a failure shows every step of the way; a single press is an action whose outcome may
  // take a while, so the focus is read again until `want` or the deadline. A read that `want.never` matches
  // ends it at once.
  testing::AssertionResult walk(const std::string& key, const Want& want, int presses = 1) {
    std::vector<std::string> trail;
    const auto holds = [&] {
      focus_ = read_focus();
      if (trail.empty() || trail.back() != describe(focus_)) trail.push_back(describe(focus_));
      return focus_.is_null() || want.is(focus_) || want.never(focus_);
    };
    bool done = false;
    for (int n = 0; n < presses && !done; ++n) {
      if (!key.empty()) press(key);
      done = presses == 1 ? wait_until(holds) : holds();
    }
    if (done && !focus_.is_null() && !want.never(focus_)) return testing::AssertionSuccess();
    std::string road;
    for (const auto& step : trail) road += "\n  " + step;
    return testing::AssertionFailure() << "after " << (key.empty() ? "waiting" : key) << ", the focus is not on "
                                       << want.what << "; it went:" << road << "\nlast read: " << focus_.dump() << "\n"
                                       << read_file(err(1));
  }

  // The first key the page takes: until it listens, a press changes nothing.
  testing::AssertionResult start_listening() {
    Want listening = labelled("Abrir biblioteca");
    listening.never = [](const Focus&) { return false; };
    return walk("Down", listening, 300);
  }

  // The game's dialog opened by keys from the library, with the focus on its primary action "Instalar jogo".
  void open_game(const std::string& name) {
    ASSERT_TRUE(start_listening());
    ASSERT_TRUE(walk(
        "", {"the library with " + name, [&](const Focus& focus) { return has(focus["games"], "Abrir " + name); }}));
    ASSERT_TRUE(walk("slash", labelled("Buscar jogos")));
    ASSERT_TRUE(walk("Tab", labelled("Abrir " + name), 10));
    // The game's state loads after the dialog opens; its primary action then takes the focus.
    ASSERT_TRUE(walk("Return", showing("Instalar jogo")));
  }

  std::string job_of(const CatalogGame& game) {
    std::string job;
    wait_until([&] { return !(job = sql("SELECT id FROM download_jobs WHERE game_id='" + game.id + "'")).empty(); });
    return job;
  }

  bool job_is(const std::string& job, const std::string& status) {
    return wait_until([&] { return sql("SELECT status FROM download_jobs WHERE id='" + job + "'") == status; });
  }

  const install_fixture::Artifact rom_{"rom", "game.iso", std::string(1 << 20, 'g')};
  std::optional<test_server::Server> api_, files_;
  std::optional<os::Process> probe_;
  std::string window_;
  Focus focus_;
};

// "Verificar atualização" is busy while the check runs, and the focus stays on it throughout. The check fails
// without leaving the machine: its requests go to a proxy that refuses them.
TEST_F(FocusByKeys, TheUpdateCheckKeepsTheFocusOnItsButton) {
  const test_server::Server proxy([](const test_server::Request&) { return test_server::Response::text(502, "no"); });
  ASSERT_NO_FATAL_FAILURE(open({{"https_proxy", proxy.url("")}}));
  ASSERT_TRUE(start_listening());
  for (const auto* rail : {"Abrir favoritos", "Abrir instalados", "Abrir downloads", "Abrir configurações"}) {
    ASSERT_TRUE(walk("Down", labelled(rail)));
  }
  ASSERT_TRUE(walk("Return", {"the rail's button, its view shown", [](const Focus& focus) {
                                return focus["label"] == "Abrir configurações" &&
                                       focus["tabs"] == Focus::array({"Geral"});
                              }}));
  ASSERT_TRUE(walk("Tab", showing("Geral"), 5));
  ASSERT_TRUE(walk("Right", showing("Acesso")));
  ASSERT_TRUE(walk("Right", showing("Atualizações")));
  ASSERT_TRUE(walk("Return", {"the tab, its section shown", [](const Focus& focus) {
                                return focus["text"] == "Atualizações" &&
                                       focus["tabs"] == Focus::array({"Atualizações"});
                              }}));
  ASSERT_TRUE(walk("", {"the update state loaded",
                        [](const Focus& focus) { return !has(focus["statuses"], "Carregando atualizações…"); }}));
  ASSERT_TRUE(walk("Tab", showing("Verificar atualização")));
  ASSERT_TRUE(idle(focus_)) << focus_.dump();
  ASSERT_EQ(focus_["alerts"], Focus::array());
  const auto button = focus_["element"];

  EXPECT_TRUE(walk("Return", {"\"Verificar atualização\" after the check failed", [&](const Focus& focus) {
                                return focus["element"] == button && idle(focus) && !focus["alerts"].empty();
                              }}));
  EXPECT_FALSE(proxy.requests().empty()) << "the check did not go through the proxy";
  screenshot("focus-update-check");
  close();
}

// "Pausar" and "Retomar" are the two faces of one control: the focus stays on it through a pause and a
// resume, never on "Baixar primeiro", which shows in the row while the job is paused.
TEST_F(FocusByKeys, PauseAndResumeKeepTheFocusOnTheirControl) {
  const CatalogGame game = store_fixture::game(1, "Corrida Lenta", "gamecube");
  // A few bytes of each request, then nothing until the server ends: the job stays "downloading".
  ASSERT_NO_FATAL_FAILURE(open(serve_catalog(game, [&](const test_server::Request& request) {
    auto response = test_server::serve_bytes(request, rom_.bytes);
    response.stall_after = 16;
    return response;
  })));
  ASSERT_NO_FATAL_FAILURE(open_game(game.name));
  ASSERT_TRUE(walk("Return", {"\"… · Ver download\"", [](const Focus& focus) {
                                return focus["text"].get<std::string>().ends_with(" · Ver download");
                              }}));
  const auto job = job_of(game);
  ASSERT_TRUE(job_is(job, "downloading"));
  ASSERT_TRUE(files_->wait_for_stalled(1));
  // "Ver download" takes the focus to the job's row; from there, or wherever it is, Tab goes on to its pause.
  EXPECT_TRUE(walk("Return", {"the job's row",
                              [&](const Focus& focus) { return focus["row"] == job && focus["dialog"] == false; }}));
  ASSERT_TRUE(walk("Tab",
                   {"[Pausar download] of the job",
                    [&](const Focus& focus) { return focus["label"] == "Pausar download" && focus["row"] == job; }},
                   12));
  const auto control = focus_["element"];
  struct Face {
    std::string label, text, status;
  };
  for (const Face& face :
       {Face{"Retomar download", "Retomar", "paused"}, Face{"Pausar download", "Pausar", "downloading"}}) {
    SCOPED_TRACE(face.text);
    Want turned{"the same control as [" + face.label + "], its action done", [&](const Focus& focus) {
                  return focus["element"] == control && focus["label"] == face.label && focus["text"] == face.text &&
                         idle(focus);
                }};
    turned.never = [](const Focus& focus) { return focus["body"] == true || focus["label"] == "Baixar primeiro"; };
    ASSERT_TRUE(walk("Return", turned));
    EXPECT_TRUE(job_is(job, face.status)) << sql("SELECT status FROM download_jobs");
  }
  screenshot("focus-pause-resume");
  close();
}

// "Preparar emulador" of an installed game whose console has no emulator yet: the dialog closes on the
// emulators' section, with the focus on that console in their list.
TEST_F(FocusByKeys, PreparingTheEmulatorFocusesTheGamesConsole) {
  const CatalogGame game = store_fixture::game(1, "Aventura Inicial", "gamecube");
  ASSERT_NO_FATAL_FAILURE(open(serve_catalog(
      game, [&](const test_server::Request& request) { return test_server::serve_bytes(request, rom_.bytes); })));
  ASSERT_NO_FATAL_FAILURE(open_game(game.name));
  // Once the game is installed, the dialog's primary action is the emulator's preparation, with the focus.
  ASSERT_TRUE(walk("Return", showing("Preparar emulador")));
  const auto consoles = store_fixture::consoles();
  const auto console = std::ranges::find(consoles, game.console_slug, &ConsoleDefinition::slug)->name;
  EXPECT_TRUE(walk("Return", {"the list's button of " + console, [&](const Focus& focus) {
                                return focus["dialog"] == false && has(focus["tabs"], "Emuladores") &&
                                       focus["profileList"] == true && focus["pressed"] == "true" &&
                                       focus["profileName"] == console;
                              }}));
  screenshot("focus-prepare-emulator");
  close();
}

}  // namespace
}  // namespace launcher::desktop::window_test
