// The user's whole road through the page: catalog, download, installation and a played session.
#include <string>

#include "base/json.hpp"
#include "support/install_fixture.hpp"
#include "support/store_fixture.hpp"
#include "test_server/server.hpp"
#include "window_fixture.hpp"

namespace launcher::desktop::window_test {
namespace {

// The user's road through the page: each step waits for what the user would see, reports it (the test
// takes its screenshot) and, when the test presses F8 in the window, clicks it.
constexpr std::string_view road_script = R"JS(
  const shown = (element) => element && !element.disabled && element.getClientRects().length > 0;
  const buttons = () => [...document.querySelectorAll("button")].filter(shown);
  const buttonWith = (text) => buttons().find((button) => button.textContent.trim() === text);
  const labelled = (label) => buttons().find((button) => (button.getAttribute("aria-label") ?? "").startsWith(label));
  const withText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.includes(text));
  const until = async (find) => {
    for (let tries = 0; tries < 900; ++tries, await pause(200)) {
      const found = find();
      if (found) return found;
    }
    return null;
  };
  let go = null;
  window.addEventListener("keydown", (event) => {
    if (event.key !== "F8" || !go) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const resume = go;
    go = null;
    resume();
  }, true);
  const report = async (name, find) => {
    const found = await until(find);
    print({ step: name, found: Boolean(found), text: found ? found.textContent.trim() : null });
    if (!found) throw new Error(name);
  };
  const step = async (name, find) => {
    await report(name, find);
    await new Promise((resolve) => { go = resolve; });
    find().click();
  };
  window.addEventListener("DOMContentLoaded", async () => {
    await step("library", () => labelled("Abrir Aventura Inicial"));
    await step("dialog", () => buttonWith("Instalar jogo"));
    await step("queued", () => (withText(".game-actions", "Ver download") || buttonWith("Jogar")) && labelled("Fechar detalhes"));
    await step("downloads", () => labelled("Abrir downloads"));
    await step("ready", () => withText(".download-chip", "Concluído")?.closest("[data-download-row]").querySelector(".download-name"));
    await step("play", () => buttonWith("Jogar"));
    await step("running", () => buttonWith("Encerrar jogo"));
    await report("history", () => withText(".game-actions .help-line", "Última sessão:"));
  });
)JS";

// Catalog, download, installation and a played session, through the page's own elements: the catalog
// API is the scripted HTTPS server (its test CA trusted through the probe's setting) and the artifact
// comes from a plain-HTTP one on 127.0.0.1, which the download manager accepts without a CA of its own.
TEST_F(LauncherWindow, TheWholeRoadFromTheCatalogToAPlayedSession) {
  register_fake_dolphin();
  const CatalogGame game = store_fixture::game(1, "Aventura Inicial", "gamecube");
  const install_fixture::Artifact rom{"rom", "game.iso", "gamecube disc bytes"};
  test_server::Server files(
      [&](const test_server::Request& request) { return test_server::serve_bytes(request, rom.bytes); });
  auto manifest = install_fixture::manifest_of(game.id, {rom}, rom.file_name, 'a', "gamecube");
  manifest.artifacts[0].url = files.url("/files/game.iso");
  const auto manifest_text = json::write(manifest).value();
  const auto snapshot_text = json::write(store_fixture::snapshot({game})).value();
  const auto ca = test_server::make_test_ca(root_);
  test_server::Server api(
      [&](const test_server::Request& request) {
        if (request.target.starts_with("/api/catalog?")) return test_server::Response::json(snapshot_text);
        if (request.target == "/api/games/" + game.id + "/manifest") return test_server::Response::json(manifest_text);
        return test_server::Response::json(R"({"error":"not found"})", 404);
      },
      ca);

  auto environment = probe_environment(write_script(probe_script_of(road_script)));
  environment.insert(environment.end(), {{"LAUNCHER_PROBE_API_BASE", api.url("")},
                                         {"LAUNCHER_PROBE_CA_FILE", ca.ca_certificate.string()}});
  auto probe = start(LAUNCHER_PROBE, 1, {}, environment);
  const auto window = window_of(probe);
  ASSERT_FALSE(window.empty()) << read_file(err(1));

  nlohmann::json history;
  for (const std::string name : {"library", "dialog", "queued", "downloads", "ready", "play", "running", "history"}) {
    SCOPED_TRACE(name);
    nlohmann::json line;
    ASSERT_TRUE(wait_until(
        [&] {
          for (auto& each : json_lines(1)) {
            if (each.value("step", "") == name) line = each;
          }
          return !line.is_null();
        },
        180s))
        << read_file(out(1)) << read_file(err(1));
    ASSERT_EQ(line["found"], true) << read_file(out(1)) << read_file(err(1));
    // The emulator is asked to close only once its window is there.
    if (name == "running") {
      ASSERT_TRUE(wait_until([&] { return read_file(emulator_window()) == "open\n"; }));
    }
    screenshot("road-" + name);
    if (name == "history") history = line["text"];
    output_of("xdotool windowactivate --sync " + window + " key F8");
  }
  EXPECT_TRUE(history.get<std::string>().starts_with("Última sessão: ")) << history;
  EXPECT_EQ(read_file(emulator_window()), "closed politely\n");
  EXPECT_EQ(sql("SELECT status FROM download_jobs WHERE game_id='" + game.id + "'"), "ready");
  EXPECT_EQ(sql("SELECT status FROM play_sessions WHERE game_id='" + game.id + "'"), "stopped");
  terminate_and_expect_zero(probe);
}
}  // namespace
}  // namespace launcher::desktop::window_test
