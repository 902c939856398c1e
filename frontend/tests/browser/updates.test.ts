import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import type { UpdatePhase, UpdateState } from "../../src/records";
import { pageServer, until, withPage as withPageAt, type FakeShell, type OpenOptions, type Session } from "./harness";
import { openSection } from "./settingsPage";
import { RELEASE, updateState } from "./settingsData";

type Scope = { __fake: FakeShell };

const server = pageServer();

// Real timers: the page's effects run after a frame, which a paused clock would never give them.
const withPage = (options: OpenOptions, body: (session: Session) => Promise<void>) => withPageAt(server.url, options, body);
/** The root reads the update state once at start (for its version label): scripted runs begin after it. */
const openAfterRoot = async (page: Page) => {
  await page.locator(".version-label").waitFor();
  await openSection(page, "Atualizações");
};
const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

const MiB = 1024 ** 2;
const count = (page: Page, command: string) =>
  page.evaluate((name) => (window as unknown as Scope).__fake.calls.filter((call) => call.command === name).length, command);
const setAnswer = (page: Page, command: string, answer: unknown) =>
  page.evaluate(([name, value]) => { (window as unknown as Scope).__fake.answers[name as string] = value as never; }, [command, answer] as const);
const release = (page: Page, command: string, answer: unknown) =>
  page.evaluate(([name, value]) => (window as unknown as Scope).__fake.release(name as string, value as never), [command, answer] as const);
const held = (page: Page, command: string, expected: number) =>
  until(page, ([name, n]) => (window as unknown as Scope).__fake.heldCount(name as string) === n, [command, expected] as const);

/** The action buttons as [name, refused (disabled, or announced as disabled while busy)], in their order. */
const buttons = (page: Page) => page.evaluate(() =>
  [...document.querySelectorAll<HTMLButtonElement>(".update-summary .action-row button")]
    .map((button) => [button.textContent, button.disabled || button.getAttribute("aria-disabled") === "true"]));

describe("update phases", () => {
  const check = "Verificar atualização";
  const matrix: [UpdatePhase, Partial<UpdateState>, (configured: boolean) => [string, boolean][], string | null][] = [
    ["idle", {}, (c) => [[check, !c]], null],
    ["checking", {}, () => [[check, true], ["Cancelar", false]], "Verificando atualizações…"],
    ["available", { release: RELEASE }, (c) => [[check, !c], ["Baixar atualização", false]], null],
    ["downloading", { release: RELEASE, downloadedBytes: 5 * MiB, totalBytes: 10 * MiB }, () => [[check, true], ["Cancelar", false]], "Baixando atualização…"],
    ["verifying", { release: RELEASE }, () => [[check, true], ["Cancelar", false]], "Verificando assinatura…"],
    ["ready", { release: RELEASE }, (c) => [[check, !c], ["Instalar e reiniciar", false]], "Atualização verificada e pronta para instalar."],
    ["installing", { release: RELEASE }, () => [], "Encerrando operações e instalando…"],
    ["failed", { release: RELEASE, error: { code: "UPDATE_DOWNLOAD", message: "O download da atualização falhou." } },
      (c) => [[check, !c], ["Baixar novamente", false]], null],
    ["restartRequired", { error: { code: "UPDATE_INSTALL", message: "O instalador não pôde ser iniciado." } },
      () => [["Fechar Launcher", false]], "É necessário reabrir o Launcher."],
  ];

  test("each phase, with and without an update channel, shows its buttons and texts", async () => {
    await withPage({}, async ({ page }) => {
      await openSection(page, "Geral");
      for (const configured of [true, false]) {
        for (const [phase, change, expected, text] of matrix) {
          const state = updateState(phase, { ...change, configured });
          await setAnswer(page, "update_state", { value: state });
          await page.getByRole("tab", { name: "Atualizações" }).click();
          await page.getByText("Versão 1.0.12").waitFor();
          const label = `${phase} configured=${configured}`;
          assert.deepEqual(await buttons(page), expected(configured), label);
          assert.equal(await page.getByText("Canal de atualização ainda não configurado.").count(), configured ? 0 : 1, label);
          if (text) await page.getByRole("status").getByText(text).waitFor();
          if (state.error) await page.getByRole("alert").getByText(state.error.message).waitFor();
          assert.equal(await page.getByText("Novidades do Launcher 1.0.13").count(), state.release ? 1 : 0, label);
          if (phase === "downloading") {
            assert.equal(await page.getByRole("progressbar", { name: "Download da atualização" }).getAttribute("value"), String(5 * MiB));
            await page.getByText("5 MiB de 10 MiB").waitFor();
          }
          assert.equal(await page.getByText("Ao instalar, o Launcher encerra os jogos", { exact: false }).count(), phase === "ready" ? 1 : 0, label);
          await page.getByRole("tab", { name: "Geral" }).click();
        }
      }
    });
  });

  const sizes: [number | null, string, boolean][] = [
    [null, "5 MiB", false],
    [0, "5 MiB de 0 B", false],
    [8 * MiB, "5 MiB de 8 MiB", true],
  ];
  for (const [total, line, determinate] of sizes) {
    test(`a download of announced size ${total} shows "${line}"`, async () => {
      const state = updateState("downloading", { downloadedBytes: 5 * MiB, totalBytes: total });
      await withPage({ shell: { answers: { update_state: { value: state } } } }, async ({ page }) => {
        await openSection(page, "Atualizações");
        const bar = page.getByRole("progressbar", { name: "Download da atualização" });
        assert.equal(await bar.getAttribute("value") !== null, determinate);
        assert.equal(await page.locator(".download-metrics").textContent(), line);
      });
    });
  }
});

describe("update actions", () => {
  test("a check that finds nothing newer says so; one that finds a release offers it with its notes", async () => {
    const answers = { update_check: { sequence: [{ value: updateState("idle") }, { value: updateState("available", { release: RELEASE }) }] } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openSection(page, "Atualizações");
      await page.getByRole("button", { name: "Verificar atualização" }).click();
      await page.getByRole("status").getByText("Você está na versão mais recente.").waitFor();
      await page.getByRole("button", { name: "Verificar atualização" }).click();
      await page.getByRole("button", { name: "Baixar atualização" }).waitFor();
      assert.equal(await page.getByText("Você está na versão mais recente.").count(), 0);
      await page.getByText("Novidades do Launcher 1.0.13").waitFor();
      assert.equal(await page.locator(".update-notes").innerText(), "Correções na fila.\nNovo tema escuro.");
    });
  });

  test("a cancel during a download supersedes it: the download's late answer is ignored and busy ends with the cancel", async () => {
    const available = updateState("available", { release: RELEASE });
    const answers = { update_state: { value: available }, update_download: "hold" as const, update_cancel: "hold" as const };
    await withPage({ shell: { answers } }, async ({ page }) => {
      // The section reads "available"; the polls during the download read "downloading" until the cancel
      // answers, so the phase, and "Cancelar" with it, stays however slowly the test's clicks come.
      await page.locator(".version-label").waitFor();
      await setAnswer(page, "update_state", { sequence: [{ value: available }, { value: updateState("downloading", { release: RELEASE }) }] });
      await openSection(page, "Atualizações");
      await page.getByRole("button", { name: "Baixar atualização" }).click();
      await page.getByRole("status").getByText("Baixando atualização…").waitFor();
      await page.getByRole("button", { name: "Cancelar" }).click();
      await held(page, "update_cancel", 1);
      await release(page, "update_download", { value: updateState("ready", { release: RELEASE }) });
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve)));
      assert.equal(await page.getByRole("button", { name: "Instalar e reiniciar" }).count(), 0, "the superseded answer is dropped");
      await setAnswer(page, "update_state", { value: available });
      await release(page, "update_cancel", { value: available });
      const download = page.getByRole("button", { name: "Baixar atualização" });
      await download.waitFor();
      assert.equal(await download.isDisabled(), false, "busy ended with the cancel");
    });
  });

  test("a failure whose follow-up read fails too shows both messages", async () => {
    const answers = {
      update_state: { sequence: [{ value: updateState("idle") }, { value: updateState("idle") }, { error: { code: "UPDATE_STATE", message: "Estado indisponível." } }] },
      update_check: { error: { code: "UPDATE_BUSY", message: "Outra operação de atualização está em andamento." } },
    };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openAfterRoot(page);
      await page.getByRole("button", { name: "Verificar atualização" }).click();
      await page.getByRole("alert").getByText("Outra operação de atualização está em andamento. Estado indisponível.").waitFor();
    });
  });

  test("a failure shows its message and the real phase read after it", async () => {
    const answers = {
      update_state: { sequence: [{ value: updateState("idle") }, { value: updateState("idle") }, { value: updateState("failed", { release: RELEASE }) }] },
      update_check: { error: { code: "UPDATE_NETWORK", message: "Servidor de atualização indisponível." } },
    };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openAfterRoot(page);
      await page.getByRole("button", { name: "Verificar atualização" }).click();
      await page.getByRole("alert").getByText("Servidor de atualização indisponível.").waitFor();
      await page.getByRole("button", { name: "Baixar novamente" }).waitFor();
    });
  });

  test("polling: one request at a time, a failed tick shown and polling going on, nothing after leaving", async () => {
    const downloading = updateState("downloading", { release: RELEASE, downloadedBytes: MiB, totalBytes: 10 * MiB });
    const answers = { update_state: { sequence: [{ value: downloading }, { value: downloading }, "hold" as const] } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openAfterRoot(page);
      await page.getByText("1 MiB de 10 MiB").waitFor();
      await held(page, "update_state", 1);
      const open = await count(page, "update_state");
      await wait(1300);
      assert.equal(await count(page, "update_state"), open, "no tick while one is open");
      await release(page, "update_state", { error: { code: "UPDATE_STATE", message: "Estado indisponível." } });
      await page.getByRole("alert").getByText("Estado indisponível.").waitFor();
      await held(page, "update_state", 1);
      await release(page, "update_state", { value: { ...downloading, downloadedBytes: 3 * MiB } });
      await page.getByText("3 MiB de 10 MiB").waitFor();
      await page.getByRole("tab", { name: "Geral" }).click();
      await page.getByRole("radiogroup", { name: "Tema" }).waitFor();
      const before = await count(page, "update_state");
      await wait(1300);
      assert.equal(await count(page, "update_state"), before, "leaving the section stops the polling");
    });
  });

  test("an install that never answers stays in installing, polled, to the end", async () => {
    const ready = updateState("ready", { release: RELEASE });
    const answers = {
      update_state: { sequence: [{ value: ready }, { value: ready }, { value: updateState("installing", { release: RELEASE }) }] },
      update_install: "hold" as const,
    };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openAfterRoot(page);
      await page.getByRole("button", { name: "Instalar e reiniciar" }).click();
      await page.getByRole("status").getByText("Encerrando operações e instalando…").waitFor();
      await until(page, () => (window as unknown as Scope).__fake.calls.filter((call) => call.command === "update_state").length >= 5, null);
      assert.deepEqual(await buttons(page), []);
      await page.getByRole("status").getByText("Encerrando operações e instalando…").waitFor();
    });
  });

  test("after a failed install only closing is offered, which sends app_close", async () => {
    const answers = {
      update_state: { value: updateState("restartRequired", { error: { code: "UPDATE_INSTALL", message: "O instalador não pôde ser iniciado." } }) },
      app_close: "hold" as const,
    };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openSection(page, "Atualizações");
      await page.getByRole("button", { name: "Fechar Launcher" }).click();
      await held(page, "app_close", 1);
      assert.ok(await page.getByRole("button", { name: "Fechar Launcher" }).isDisabled());
    });
  });
});
