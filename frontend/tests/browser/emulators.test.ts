import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import type { EmulatorProfileEntry, Session as RunningSession } from "../../src/records";
import { pageServer, until, withPage as withPageAt, type FakeShell, type OpenOptions, type Session } from "./harness";
import type { FakeScript } from "./fakeBridge";
import { openSection } from "./settingsPage";
import { CONSOLES, profileEntries, registration, session } from "./settingsData";

type Scope = { __fake: FakeShell; __setProfile: (slug: string) => void };

const server = pageServer();

const shell = (entries: EmulatorProfileEntry[], sessions: RunningSession[] = [], more: Record<string, FakeScript> = {}) => ({
  answers: {
    emulator_profiles: { value: entries },
    catalog_consoles: { value: CONSOLES },
    download_list: { value: { jobs: [], concurrency: 2, sessions } },
    ...more,
  },
});

async function openEmulators(options: OpenOptions, body: (session: Session) => Promise<void>) {
  await withPageAt(server.url, options, async (session) => {
    await openSection(session.page, "Emuladores");
    await session.page.getByText("de 20 preparados").waitFor();
    await body(session);
  });
}

const profileButton = (page: Page, name: string) =>
  page.locator(".profile-list button").filter({ has: page.locator(".profile-name", { hasText: new RegExp(`^${name}$`) }) });
const select = async (page: Page, name: string) => {
  await profileButton(page, name).click();
  await page.locator(".profile-console", { hasText: new RegExp(`^${name}$`) }).waitFor();
};
const callsOf = (page: Page, command: string) =>
  page.evaluate((name) => (window as unknown as Scope).__fake.calls.filter((call) => call.command === name).map((call) => call.args), command);
const dialogAnswers = (page: Page, paths: (string | null)[]) =>
  page.evaluate((list) => {
    (window as unknown as Scope).__fake.answers["plugin:dialog|open"] = { sequence: list.map((value) => ({ value })) };
  }, paths);

describe("emulator settings", () => {
  test("Wii while a GameCube game runs: the stop button reads 'Encerrar jogo' and preparation is locked", async () => {
    const entries = profileEntries({ wii: { canConfigure: true } });
    await openEmulators({ shell: shell(entries, [session("s1", "gamecube", "game")], { session_stop: { value: null } }) }, async ({ page }) => {
      await select(page, "Wii");
      const download = page.getByRole("button", { name: "Baixar e preparar" });
      assert.equal(await download.getAttribute("aria-disabled"), "true");
      await download.click({ force: true });
      assert.deepEqual(await callsOf(page, "emulator_package_prepare"), []);
      assert.ok(await page.getByRole("button", { name: "Verificar novamente" }).isDisabled());
      assert.equal(await page.getByRole("button", { name: "Abrir configuração" }).count(), 0);
      await page.getByRole("button", { name: "Encerrar jogo" }).click();
      await page.getByRole("status").getByText("Sessão encerrada.").waitFor();
      assert.deepEqual(await callsOf(page, "session_stop"), [{ id: "s1" }]);
    });
  });

  test("a configuration session of the profile itself reads 'Encerrar configuração'", async () => {
    await openEmulators({ shell: shell(profileEntries(), [session("s2", "ps2", "configuration")]) }, async ({ page }) => {
      await select(page, "PlayStation 2");
      await page.getByRole("button", { name: "Encerrar configuração" }).waitFor();
    });
  });

  test("'Importar e preparar' is enabled only once every package has an archive", async () => {
    await openEmulators({ shell: shell(profileEntries(), [], { emulator_package_prepare: "hold" }) }, async ({ page }) => {
      await select(page, "NES");
      await page.getByText("Importar pacotes já baixados").click();
      const importButton = page.getByRole("button", { name: "Importar e preparar" });
      assert.ok(await importButton.isDisabled());
      await dialogAnswers(page, [null, "/downloads/retroarch.zip", "/downloads/fceumm.zip"]);
      await page.getByRole("button", { name: "Selecionar pacote RetroArch" }).click();
      await page.getByRole("status").getByText("Seleção cancelada.").waitFor();
      await page.getByRole("button", { name: "Selecionar pacote RetroArch" }).click();
      await page.getByText("/downloads/retroarch.zip").waitFor();
      assert.ok(await importButton.isDisabled());
      await page.getByRole("button", { name: "Selecionar pacote Core fceumm" }).click();
      await page.getByText("Pacote selecionado. A integridade será verificada ao preparar.").waitFor();
      await until(page, () => document.activeElement?.getAttribute("aria-label") === "Selecionar pacote Core fceumm", null);
      await importButton.click();
      await until(page, () => (window as unknown as Scope).__fake.heldCount("emulator_package_prepare") === 1, null);
      assert.deepEqual(await callsOf(page, "emulator_package_prepare"), [{
        profileId: "nes",
        sources: [
          { packageId: "retroArch-windows-1.22.2", source: "/downloads/retroarch.zip" },
          { packageId: "fceumm-windowsx64", source: "/downloads/fceumm.zip" },
        ],
      }]);
      const dialog = (await callsOf(page, "plugin:dialog|open"))[0];
      assert.deepEqual(dialog, { options: { multiple: false, directory: false, title: "Selecionar pacote do emulador" } });
    });
  });

  test("a RetroArch profile with a core needs both paths before 'Verificar e salvar'", async () => {
    const answers = { emulator_register: { value: registration("snes") } };
    await openEmulators({ shell: shell(profileEntries(), [], answers) }, async ({ page }) => {
      await select(page, "Super Nintendo");
      await page.getByText("Usar emulador já instalado").click();
      const save = page.getByRole("button", { name: "Verificar e salvar" });
      assert.ok(await save.isDisabled());
      await page.getByLabel("Executável do emulador").fill("/opt/retroarch/retroarch");
      assert.ok(await save.isDisabled());
      await page.getByLabel("Arquivo do core").fill("/opt/retroarch/cores/snes9x.so");
      await save.click();
      await page.getByRole("status").getByText("Emulador registrado e verificado.").waitFor();
      assert.deepEqual(await callsOf(page, "emulator_register"), [
        { profileId: "snes", binary: "/opt/retroarch/retroarch", core: "/opt/retroarch/cores/snes9x.so", version: "1.22.2" },
      ]);
    });
  });

  test("after 'Verificar e salvar' its answer is in view and the focus back on the button", async () => {
    const answers = { emulator_register: { error: { code: "EMULATOR_INVALID", message: "O arquivo escolhido não é o emulador esperado." } } };
    await openEmulators({ shell: shell(profileEntries(), [], answers), viewport: { width: 1280, height: 800 } }, async ({ page }) => {
      await select(page, "Super Nintendo");
      await page.getByText("Usar emulador já instalado").click();
      await page.getByLabel("Executável do emulador").fill("/opt/retroarch/retroarch");
      await page.getByLabel("Arquivo do core").fill("/opt/retroarch/cores/snes9x.so");
      await page.getByRole("button", { name: "Verificar e salvar" }).focus();
      await page.keyboard.press("Enter");
      const answer = page.getByRole("alert").getByText("O arquivo escolhido não é o emulador esperado.");
      await answer.waitFor();
      await until(page, () => document.activeElement?.textContent === "Verificar e salvar", null);
      const box = (await answer.boundingBox())!;
      assert.ok(box.y >= 0 && box.y + box.height <= 800, `the answer at ${box.y} to ${box.y + box.height} px`);
    });
  });

  const bundles: [string, string, string][] = [
    ["NES", "/Applications/RetroArch.app", "/Applications/RetroArch.app/Contents/MacOS/RetroArch"],
    ["PSP", "/Applications/PPSSPP.app", "/Applications/PPSSPP.app/Contents/MacOS/PPSSPPSDL"],
    ["PSP", "/opt/ppsspp/PPSSPPSDL", "/opt/ppsspp/PPSSPPSDL"],
  ];
  for (const [name, chosen, filled] of bundles) {
    test(`${name}: choosing ${chosen} fills ${filled}`, async () => {
      await openEmulators({ shell: shell(profileEntries()) }, async ({ page }) => {
        await select(page, name);
        await page.getByText("Usar emulador já instalado").click();
        await dialogAnswers(page, [chosen]);
        await page.locator(".path-field").first().getByRole("button", { name: "Escolher" }).click();
        await page.getByRole("status").getByText("Arquivo selecionado.").waitFor();
        assert.equal(await page.getByLabel("Executável do emulador").inputValue(), filled);
        const title = (await callsOf(page, "plugin:dialog|open"))[0]?.options as { title: string };
        assert.equal(title.title, "Selecionar emulador");
      });
    });
  }

  test("system-file blocks: ps2, switch, wiiu and fds have their label; nes has none", async () => {
    const entries = profileEntries({ ps2: { canConfigure: true }, fds: { canConfigure: false } });
    const cases: [string, string | null, string | null][] = [
      ["PlayStation 2", "Importar BIOS", "Use os arquivos do seu próprio console. O Launcher não fornece BIOS, chaves nem firmware."],
      ["Switch", "Importar chaves", null],
      ["Wii U", "Importar chaves", null],
      ["Famicom Disk System", "Importar arquivo de sistema", "Arquivos necessários: disksys.rom. O Launcher não fornece BIOS, chaves nem firmware."],
      ["NES", null, null],
    ];
    const answers = { system_file_import: { value: "disksys.rom" } };
    await openEmulators({ shell: shell(entries, [], answers) }, async ({ page }) => {
      for (const [name, label, help] of cases) {
        await select(page, name);
        assert.equal(await page.getByRole("heading", { name: "Arquivos do seu console" }).count(), label ? 1 : 0, name);
        if (label) await page.getByRole("button", { name: label }).waitFor();
        if (help) await page.getByText(help).waitFor();
      }
      // A standalone profile that cannot be configured yet keeps its button disabled; fds is RetroArch and may import.
      await select(page, "Switch");
      assert.ok(await page.getByRole("button", { name: "Importar chaves" }).isDisabled());
      await select(page, "Famicom Disk System");
      await dialogAnswers(page, ["/home/eu/disksys.rom"]);
      await page.getByRole("button", { name: "Importar arquivo de sistema" }).click();
      await page.getByText("disksys.rom importado. Confira as pendências deste console.").waitFor();
      assert.deepEqual(await callsOf(page, "system_file_import"), [{ profileId: "fds", source: "/home/eu/disksys.rom" }]);
    });
  });

  test("a reload replaces an unsaved typed path with the registered one", async () => {
    const entries = profileEntries({ nes: { registration: registration("nes", { dataDirectory: "/saves/nes" }) } });
    await openEmulators({ shell: shell(entries) }, async ({ page }) => {
      await select(page, "NES");
      await page.getByText("Usar emulador já instalado").click();
      const field = page.getByLabel("Executável do emulador");
      assert.equal(await field.inputValue(), "/opt/nes/emulator");
      await field.fill("/tmp/outro");
      await page.getByRole("button", { name: "Verificar novamente" }).click();
      await page.getByRole("status").getByText("Preparação verificada.").waitFor();
      assert.equal(await field.inputValue(), "/opt/nes/emulator");
      await page.getByText("/saves/nes").waitFor();
    });
  });

  test("while a preparation runs every action is refused and the profile list stays usable", async () => {
    const entries = profileEntries({ wii: { canConfigure: true } });
    await openEmulators({ shell: shell(entries, [], { emulator_package_prepare: "hold" }) }, async ({ page }) => {
      await select(page, "NES");
      await page.getByRole("button", { name: "Baixar e preparar" }).click();
      await page.getByRole("button", { name: "Preparando…" }).waitFor();
      assert.equal(await profileButton(page, "NES").locator(".visually-hidden").textContent(), "Preparando");
      assert.ok(await page.getByRole("button", { name: "Verificar novamente" }).isDisabled());
      await page.getByText("Usar emulador já instalado").click();
      assert.ok(await page.getByLabel("Executável do emulador").isDisabled());
      await select(page, "Wii");
      assert.equal(await page.getByRole("button", { name: "Baixar e preparar" }).getAttribute("aria-disabled"), "true");
      assert.ok(await page.getByRole("button", { name: "Abrir configuração" }).isDisabled());
      const listsBefore = (await callsOf(page, "emulator_profiles")).length;
      await page.evaluate(() => (window as unknown as Scope).__fake.release("emulator_package_prepare", { value: null }));
      await until(page, (count) => (window as unknown as Scope).__fake.calls.filter((call) => call.command === "emulator_profiles").length > count, listsBefore);
      await page.locator('button:has-text("Abrir configuração"):not([disabled])').waitFor();
      assert.deepEqual(await callsOf(page, "emulator_package_prepare"), [{ profileId: "nes", sources: null }]);
    });
  });

  test("a failing list load that a newer one superseded shows nothing", async () => {
    await withPageAt(server.url, { shell: shell(profileEntries(), [], { emulator_profiles: "hold" }) }, async ({ page }) => {
      const held = (count: number) => until(page, (n) => (window as unknown as Scope).__fake.heldCount("emulator_profiles") === n, count);
      await page.getByRole("button", { name: "Abrir configurações" }).click();
      await page.getByRole("tab", { name: "Emuladores" }).click();
      await held(1);
      // A session starts: the snapshot's sessions change and the list loads again.
      await page.evaluate((running) => {
        const fake = (window as unknown as Scope).__fake;
        fake.answers.download_list = { value: { jobs: [], concurrency: 2, sessions: [running] } };
        fake.emit("session-changed", running);
      }, session("s1", "nes", "game"));
      await held(2);
      await page.evaluate((entries) => (window as unknown as Scope).__fake.release("emulator_profiles", { value: entries }, 1), profileEntries());
      await page.getByText("de 20 preparados").waitFor();
      await page.evaluate(() =>
        (window as unknown as Scope).__fake.release("emulator_profiles", { error: { code: "IO_ERROR", message: "Lista antiga falhou." } }));
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.equal(await page.getByText("Lista antiga falhou.").count(), 0);
    });
  });

  test("a change of the root's emulator profile selects that console and scrolls the list to it", async () => {
    await withPageAt(`${server.url}settings.html`, { shell: shell(profileEntries()) }, async ({ page }) => {
      await page.getByText("de 20 preparados").waitFor();
      assert.equal(await page.locator(".profile-list [aria-pressed='true'] .profile-name").textContent(), "NES");
      assert.equal(await page.locator(".profile-list").evaluate((list) => list.scrollTop), 0);
      await page.evaluate(() => (window as unknown as Scope).__setProfile("ps3"));
      await page.locator(".profile-console", { hasText: "PlayStation 3" }).waitFor();
      const place = await page.locator(".profile-list").evaluate((list) => {
        const button = list.querySelector<HTMLElement>("[aria-pressed='true']")!;
        return { top: button.offsetTop - list.scrollTop, bottom: button.offsetTop + button.offsetHeight - list.scrollTop, height: list.clientHeight };
      });
      assert.ok(place.top >= 0 && place.bottom <= place.height, JSON.stringify(place));
      await page.getByText("Não há pacote deste emulador para este computador.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Baixar e preparar" }).getAttribute("aria-disabled"), "true");
    });
  });
});
