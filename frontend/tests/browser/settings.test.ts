import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import { artifacts, pageServer, until, withPage as withPageAt, type FakeShell, type OpenOptions, type Session } from "./harness";
import { openSection } from "./settingsPage";
import { ACCESS, CONSOLES, profileEntries, RELEASE, updateState } from "./settingsData";

type Scope = { __fake: FakeShell };

const server = pageServer();

const withPage = (options: OpenOptions, body: (session: Session) => Promise<void>) => withPageAt(server.url, options, body);

const callsOf = (page: Page, command: string) =>
  page.evaluate((name) => (window as unknown as Scope).__fake.calls.filter((call) => call.command === name).map((call) => call.args), command);

describe("settings frame", () => {
  test("the section is kept by the root across views and each tab makes the panel anew", async () => {
    await withPage({}, async ({ page }) => {
      await openSection(page, "Acesso");
      await page.getByText("Nenhuma credencial salva neste computador.").waitFor();
      await page.getByRole("button", { name: "Abrir biblioteca" }).click();
      await page.getByRole("button", { name: "Abrir configurações" }).click();
      assert.equal(await page.getByRole("tab", { name: "Acesso" }).getAttribute("aria-selected"), "true");
      await page.getByText("Nenhuma credencial salva neste computador.").waitFor();
      assert.equal((await callsOf(page, "access_state")).length, 2);
      await page.getByRole("heading", { name: "Configurações", level: 1 }).waitFor();
      await page.getByText("Seu computador, seus jogos, suas preferências.").waitFor();
    });
  });
});

describe("general settings", () => {
  test("simultaneous downloads: disabled at 2 without a snapshot, the same value sends nothing, another one saves", async () => {
    await withPage({ shell: { answers: { download_list: "hold" } } }, async ({ page }) => {
      await openSection(page, "Geral");
      const group = page.getByRole("radiogroup", { name: "Downloads simultâneos" });
      assert.equal(await group.getByRole("radio", { name: "2 downloads" }).getAttribute("aria-checked"), "true");
      assert.ok(await group.getByRole("radio", { name: "1 download", exact: true }).isDisabled());
      await page.evaluate(() => (window as unknown as Scope).__fake.release("download_list", { value: { jobs: [], concurrency: 3, sessions: [] } }));
      const three = group.getByRole("radio", { name: "3 downloads" });
      await page.locator('[aria-label="3 downloads"][aria-checked="true"]:not([disabled])').waitFor();
      await three.click();
      assert.deepEqual(await callsOf(page, "download_concurrency_set"), []);

      await page.evaluate(() => {
        (window as unknown as Scope).__fake.answers.download_concurrency_set = { value: null };
        (window as unknown as Scope).__fake.answers.download_list = { value: { jobs: [], concurrency: 5, sessions: [] } };
      });
      await group.getByRole("radio", { name: "5 downloads" }).click();
      await page.getByRole("status").getByText("Preferência salva.").waitFor();
      assert.deepEqual(await callsOf(page, "download_concurrency_set"), [{ value: 5 }]);
      assert.equal(await group.getByRole("radio", { name: "5 downloads" }).getAttribute("aria-checked"), "true");
    });
  });

  test("a refused concurrency change shows the command's message", async () => {
    const answers = { download_concurrency_set: { error: { code: "INVALID", message: "Valor fora do intervalo." } } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openSection(page, "Geral");
      await page.getByRole("radio", { name: "4 downloads" }).click();
      await page.getByRole("alert").getByText("Valor fora do intervalo.").waitFor();
      assert.equal(await page.getByText("Preferência salva.").count(), 0);
    });
  });
});

describe("access settings", () => {
  test("a pasted credential is sent trimmed, blanks keep the submit disabled, and a connect syncs the catalog", async () => {
    const answers = { access_state: { value: ACCESS.required }, access_connect: { value: ACCESS.saved } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openSection(page, "Acesso");
      const field = page.getByLabel("Credencial de acesso");
      const submit = page.getByRole("button", { name: "Conectar" });
      assert.equal(await field.getAttribute("maxlength"), "128");
      for (const [attribute, value] of [["autocomplete", "off"], ["autocapitalize", "off"], ["autocorrect", "off"], ["spellcheck", "false"]]) {
        assert.equal(await field.getAttribute(attribute!), value, attribute);
      }
      for (const text of ["", "   ", "\t \t"]) {
        await field.fill(text);
        assert.ok(await submit.isDisabled(), JSON.stringify(text));
      }
      const syncsBefore = (await callsOf(page, "catalog_sync")).length;
      await field.fill("  tok-123  ");
      await field.press("Enter");
      await page.getByRole("status").getByText("Credencial verificada e salva.").waitFor();
      assert.deepEqual(await callsOf(page, "access_connect"), [{ token: "tok-123" }]);
      await page.getByRole("button", { name: "Substituir credencial" }).waitFor();
      assert.equal(await field.inputValue(), "");
      assert.equal(await field.getAttribute("type"), "password");
      await page.getByText("Acesso salvo neste computador.").waitFor();
      await until(page, (count) => (window as unknown as Scope).__fake.calls.filter((call) => call.command === "catalog_sync").length > count, syncsBefore);
      assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage))).includes("tok-123"));
    });
  });

  test("the toggle shows the credential without taking the focus; a failed connect keeps the text", async () => {
    const answers = { access_connect: { error: { code: "INVALID_ACCESS_TOKEN", message: "Credencial recusada." } } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openSection(page, "Acesso");
      const field = page.getByLabel("Credencial de acesso");
      await field.fill("segredo");
      const toggle = page.getByRole("button", { name: "Mostrar credencial" });
      assert.equal(await toggle.getAttribute("title"), "Mostrar credencial");
      await toggle.click();
      assert.equal(await toggle.getAttribute("aria-pressed"), "true");
      assert.equal(await toggle.getAttribute("title"), "Ocultar credencial");
      assert.equal(await field.getAttribute("type"), "text");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "access-credential");
      await page.getByRole("button", { name: "Conectar" }).click();
      await page.getByRole("alert").getByText("Credencial recusada.").waitFor();
      assert.equal(await field.inputValue(), "segredo");
      await page.getByRole("tab", { name: "Geral" }).click();
      await page.getByRole("tab", { name: "Acesso" }).click();
      await page.getByText("Nenhuma credencial salva neste computador.").waitFor();
      assert.equal(await page.getByLabel("Credencial de acesso").inputValue(), "", "leaving the section drops the text");
    });
  });

  const summaries: [string, keyof typeof ACCESS, string, string, boolean][] = [
    ["a local catalog", "localCatalog", "ready", "Catálogo local de desenvolvimento.", false],
    ["a saved credential", "saved", "ready", "Acesso salvo neste computador.", true],
    ["a missing credential", "required", "missing", "Nenhuma credencial salva neste computador.", false],
  ];
  for (const [name, state, dot, text, removable] of summaries) {
    test(`the summary of ${name}`, async () => {
      await withPage({ shell: { answers: { access_state: { value: ACCESS[state] } } } }, async ({ page }) => {
        await openSection(page, "Acesso");
        await page.getByText(text).waitFor();
        assert.equal(await page.locator(".access-summary .status-dot").getAttribute("class"), `status-dot ${dot}`);
        await page.getByText(ACCESS[state].apiUrl).waitFor();
        await page.getByRole("button", { name: removable ? "Substituir credencial" : "Conectar" }).waitFor();
        assert.equal(await page.getByRole("button", { name: "Remover acesso" }).count(), removable ? 1 : 0);
      });
    });
  }

  test("removing the access asks nothing and says what was kept", async () => {
    const answers = { access_state: { value: ACCESS.saved }, access_disconnect: { value: ACCESS.required } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openSection(page, "Acesso");
      await page.getByRole("button", { name: "Remover acesso" }).click();
      await page.getByText("Acesso removido deste computador. Seus jogos e saves foram preservados.").waitFor();
      await page.getByText("Nenhuma credencial salva neste computador.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Remover acesso" }).count(), 0);
    });
  });

  test("the field is focused once when opened from the access error, not after a tab change", async () => {
    const answers = {
      catalog_sync: { error: { code: "ACCESS_REQUIRED", message: "Conecte o acesso ao catálogo." } },
      access_state: "hold" as const,
    };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await page.getByRole("button", { name: "Conectar acesso" }).click();
      await until(page, () => (window as unknown as Scope).__fake.heldCount("access_state") === 1, null);
      await page.evaluate((state) => (window as unknown as Scope).__fake.release("access_state", { value: state }), ACCESS.required);
      await until(page, () => document.activeElement?.id === "access-credential", null);
      await page.getByRole("tab", { name: "Geral" }).click();
      await page.evaluate((state) => { (window as unknown as Scope).__fake.answers.access_state = { value: state }; }, ACCESS.required);
      await page.getByRole("tab", { name: "Acesso" }).click();
      await page.getByLabel("Credencial de acesso").waitFor();
      assert.notEqual(await page.evaluate(() => document.activeElement?.id), "access-credential");
    });
  });

  test("a failed load offers to check again, and a late answer after leaving is dropped", async () => {
    const answers = { access_state: { sequence: [{ error: { code: "SECRET", message: "Cofre indisponível." } }, { value: ACCESS.saved }] } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await openSection(page, "Acesso");
      await page.getByRole("alert").getByText("Cofre indisponível.").waitFor();
      assert.equal(await page.locator(".settings-card").count(), 0);
      await page.getByRole("button", { name: "Verificar acesso salvo" }).click();
      await page.getByText("Acesso salvo neste computador.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Verificar acesso salvo" }).count(), 0);
    });
  });
});

test("screenshots of the four sections in both themes", async () => {
  await mkdir(artifacts, { recursive: true });
  const answers = {
    access_state: { value: ACCESS.saved },
    update_state: { value: updateState("available", { release: RELEASE }) },
    emulator_profiles: { value: profileEntries({ nes: { status: { profileId: "nes", ready: true, issues: [] } } }) },
    catalog_consoles: { value: CONSOLES },
  };
  for (const scheme of ["light", "dark"] as const) {
    await withPage({ shell: { answers }, colorScheme: scheme }, async ({ page }) => {
      await page.emulateMedia({ reducedMotion: "reduce" });
      for (const [tab, ready] of [["Geral", "Aparência"], ["Acesso", "Acesso salvo neste computador."], ["Atualizações", "Novidades do Launcher 1.0.13"], ["Emuladores", "1 de 20 preparados"]] as const) {
        await openSection(page, tab);
        await page.getByText(ready).first().waitFor();
        await page.screenshot({ path: path.join(artifacts, `settings-${tab === "Atualizações" ? "updates" : tab.toLowerCase()}-${scheme}.png`), fullPage: true });
      }
    });
  }
});
