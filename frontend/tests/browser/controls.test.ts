import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import { pageServer, until, withPage } from "./harness";

const server = pageServer();

const open = (
  body: (page: Page) => Promise<void>,
  reducedMotion: "reduce" | "no-preference" = "no-preference",
  manualClock = false,
) =>
  withPage(`${server.url}controls.html`, { shell: null, manualClock }, async ({ page }) => {
    await page.emulateMedia({ reducedMotion });
    await page.getByRole("combobox", { name: "Ordem" }).waitFor();
    await body(page);
  });
const changes = (page: Page) => page.evaluate(() => (window as unknown as { __changes: unknown[] }).__changes);

describe("Select", () => {
  test("a value outside the options shows the first one; keys move, choose and close", async () => {
    await open(async (page) => {
      const button = page.getByRole("combobox", { name: "Ordem" });
      assert.equal((await button.textContent())?.trim(), "Nome");
      await button.focus();
      await page.keyboard.press("Alt+ArrowDown");
      const list = page.getByRole("listbox", { name: "Ordem" });
      await list.waitFor();
      assert.equal(await page.locator("[data-keyboard-owner]").count(), 1);
      for (const key of ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp", "Home", "End"]) await page.keyboard.press(key);
      const active = await button.getAttribute("aria-activedescendant");
      assert.equal(await page.locator(`[id="${active}"]`).textContent(), "Recentes");
      await page.keyboard.press("Enter");
      await list.waitFor({ state: "detached" });
      assert.deepEqual(await changes(page), [["select", "recent"]]);
      assert.equal(await page.locator("[data-keyboard-owner]").count(), 0);
    });
  });

  test("choosing the selected option reports nothing; a click outside or Escape closes", async () => {
    await open(async (page) => {
      const button = page.getByRole("combobox", { name: "Ordem" });
      const list = page.getByRole("listbox", { name: "Ordem" });
      await button.click();
      await page.getByRole("option", { name: "Nome" }).click();
      await list.waitFor({ state: "detached" });
      assert.deepEqual(await changes(page), [["select", "name"]]);
      await button.click();
      assert.equal(await page.getByRole("option", { selected: true }).textContent(), "Nome");
      await page.getByRole("option", { name: "Nome" }).click();
      await list.waitFor({ state: "detached" });
      assert.deepEqual(await changes(page), [["select", "name"]]);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "combobox");
      await button.click();
      await page.getByRole("button", { name: "Fora" }).click();
      await list.waitFor({ state: "detached" });
      await button.click();
      await page.keyboard.press("Escape");
      await list.waitFor({ state: "detached" });
    });
  });
});

test("SegmentedControl reports only a change and names options by their description", async () => {
  await open(async (page) => {
    await page.getByRole("radio", { name: "Médio" }).click();
    await page.getByRole("radio", { name: "G" }).click();
    assert.deepEqual(await changes(page), [["segmented", "l"]]);
    assert.equal(await page.getByRole("radio", { name: "G" }).getAttribute("aria-checked"), "true");
  });
});

describe("TabStrip pill", () => {
  const pillState = () => {
    const pill = document.querySelector<HTMLElement>(".tab-pill")!;
    const tab = document.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')!;
    return { pillLeft: pill.style.left, tabLeft: `${tab.offsetLeft}px`, animations: pill.getAnimations().length };
  };

  test("under reduced motion it moves to the new tab at once", async () => {
    await open(async (page) => {
      await page.getByRole("tab", { name: "Emuladores" }).click();
      const state = await page.evaluate(pillState);
      assert.equal(state.animations, 0);
      assert.equal(state.pillLeft, state.tabLeft);
      assert.deepEqual(await changes(page), [["tabs", "three"]]);
    }, "reduce");
  });

  test("otherwise it travels and comes to rest on the new tab", async () => {
    await open(async (page) => {
      await page.getByRole("tab", { name: "Acesso" }).click();
      const moving = await page.evaluate(pillState);
      assert.ok(moving.animations > 0);
      await until(page, () => document.querySelector<HTMLElement>(".tab-pill")!.getAnimations().length === 0, null);
      const resting = await page.evaluate(pillState);
      assert.equal(resting.pillLeft, resting.tabLeft);
      assert.equal(await page.getByRole("tab", { name: "Acesso" }).getAttribute("aria-controls"), "panel");
    });
  });
});

describe("timed flags on a manual clock", () => {
  const flag = (page: Page, name: "delayed" | "spinning") => page.locator("#flags").getAttribute(`data-${name}`);

  test("delayedFlag turns on only after 120 ms of loading and off at once", async () => {
    await open(async (page) => {
      const toggle = page.getByRole("button", { name: "Carregar" });
      await toggle.click();
      await page.clock.runFor(60);
      await toggle.click();
      await page.clock.runFor(200);
      assert.equal(await flag(page, "delayed"), "false", "a short load never shows it");
      await toggle.click();
      await page.clock.runFor(119);
      assert.equal(await flag(page, "delayed"), "false");
      await page.clock.runFor(2);
      assert.equal(await flag(page, "delayed"), "true");
      await toggle.click();
      assert.equal(await flag(page, "delayed"), "false");
    }, "no-preference", true);
  });

  for (const [motion, stopsAfter] of [["no-preference", 450], ["reduce", 0]] as const) {
    test(`spinWhile with ${motion} motion stops ${stopsAfter} ms after the end`, async () => {
      await open(async (page) => {
        const toggle = page.getByRole("button", { name: "Girar" });
        await toggle.click();
        assert.equal(await flag(page, "spinning"), "true");
        await page.clock.runFor(1800);
        await toggle.click();
        if (stopsAfter > 0) {
          await page.clock.runFor(stopsAfter - 5);
          assert.equal(await flag(page, "spinning"), "true", "the running turn finishes");
          await page.clock.runFor(10);
        }
        assert.equal(await flag(page, "spinning"), "false");
      }, motion, true);
    });
  }
});
