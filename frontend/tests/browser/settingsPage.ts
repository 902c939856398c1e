import type { Page } from "playwright-core";

/** Opens the settings view through the rail and waits for the section of the tab to be shown. */
export async function openSection(page: Page, tab: string) {
  await page.getByRole("button", { name: "Abrir configurações" }).click();
  await page.getByRole("tab", { name: tab }).click();
  const id = await page.getByRole("tab", { name: tab }).getAttribute("id");
  await page.locator(`#settings-section[aria-labelledby="${id}"]`).waitFor();
}
