import { readSetting, writeSetting, type SettingsStore, type Warn } from "./storage";

export type ThemeChoice = "system" | "light" | "dark";

export const THEME_KEY = "launcher.theme";
export const THEME_OPTIONS: { value: ThemeChoice; label: string; icon: "monitor" | "sun" | "moon" }[] = [
  { value: "system", label: "Sistema", icon: "monitor" },
  { value: "light", label: "Claro", icon: "sun" },
  { value: "dark", label: "Escuro", icon: "moon" },
];
const DARK_QUERY = "(prefers-color-scheme: dark)";

export function readTheme(store: SettingsStore, warn: Warn): ThemeChoice {
  const stored = readSetting(store, THEME_KEY);
  if (stored === undefined) warn("Não foi possível ler o tema salvo; usando o do sistema.");
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function writeTheme(store: SettingsStore, choice: ThemeChoice, warn: Warn): void {
  writeSetting(store, THEME_KEY, choice, "Não foi possível salvar o tema; ele vale só até fechar o app.", warn);
}

/** Sets the palette of the page; the window itself is told separately (setWindowTheme). */
export function applyTheme(choice: ThemeChoice): void {
  const dark = choice === "dark" || (choice === "system" && window.matchMedia(DARK_QUERY).matches);
  document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
}

/** While "system" is chosen the page follows the operating system's scheme; answers the stop function. */
export function followSystemTheme(onChange: () => void): () => void {
  const query = window.matchMedia(DARK_QUERY);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
