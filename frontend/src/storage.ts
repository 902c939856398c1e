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
 * Reads a JSON object setting. Answers null for nothing stored; undefined (after the warning) when the
 * storage or the text is unreadable or not an object.
 */
export function readJsonSetting(
  store: SettingsStore,
  key: string,
  unreadableWarning: string,
  warn: Warn,
): Record<string, unknown> | null | undefined {
  const text = readSetting(store, key);
  if (text === null) return null;
  try {
    if (text === undefined) throw new Error("unreadable");
    const value: unknown = JSON.parse(text);
    if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Error("not an object");
    return value as Record<string, unknown>;
  } catch {
    warn(unreadableWarning);
    return undefined;
  }
}

/** A stored field when it is one of the allowed values; otherwise the default, warning only for a present bad value. */
export function pickField<T extends string>(
  stored: Record<string, unknown> | null | undefined,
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
