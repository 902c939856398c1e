// The page's settings in the web view's local storage. Storage that cannot be reached or written never
// stops the page: the caller falls back to defaults and the warning goes to the script console.

export interface SettingsStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export type Warn = (message: string) => void;

export const consoleWarn: Warn = (message) => console.warn(message);

export function pageStore(): SettingsStore {
  return {
    getItem: (key) => window.localStorage.getItem(key),
    setItem: (key, value) => window.localStorage.setItem(key, value),
  };
}

/** The stored text (null when nothing is stored), or undefined when the storage cannot be read. */
export function readSetting(store: SettingsStore, key: string): string | null | undefined {
  try {
    return store.getItem(key);
  } catch {
    return undefined;
  }
}

export function writeSetting(store: SettingsStore, key: string, value: string, failureWarning: string, warn: Warn): void {
  try {
    store.setItem(key, value);
  } catch {
    warn(failureWarning);
  }
}

/**
 * Reads a JSON object setting: null, the defaults' cue, for nothing stored, for a value that is not an object
 * (it has no field to take) and, after the warning, for storage or JSON text that cannot be read.
 */
export function readJsonSetting(
  store: SettingsStore,
  key: string,
  unreadableWarning: string,
  warn: Warn,
): Record<string, unknown> | null {
  const text = readSetting(store, key);
  if (text === null) return null;
  let value: unknown;
  try {
    if (text === undefined) throw new Error("unreadable");
    value = JSON.parse(text);
  } catch {
    warn(unreadableWarning);
    return null;
  }
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** A stored field when it is one of the allowed values; otherwise the default, warning only for a present bad value. */
export function pickField<T extends string>(
  stored: Record<string, unknown> | null,
  field: string,
  allowed: readonly T[],
  fallback: T,
  badWarning: string,
  warn: Warn,
): T {
  const value = stored?.[field];
  if (value === undefined) return fallback;
  if (allowed.includes(value as T)) return value as T;
  warn(badWarning);
  return fallback;
}
