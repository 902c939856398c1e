import type { LauncherError } from "./records";

export const GENERIC_ERROR_MESSAGE = "Não foi possível concluir a operação. Tente novamente.";

/** The one error shape the page shows: the shell's own record, or a generic one it makes itself. */
export function normalizeError(value: unknown): LauncherError {
  if (typeof value === "object" && value !== null) {
    const { code, message } = value as Record<string, unknown>;
    if (typeof code === "string" && typeof message === "string") return { code, message };
  }
  return {
    code: "UNEXPECTED_ERROR",
    message: value instanceof Error ? value.message : GENERIC_ERROR_MESSAGE,
  };
}

/** Codes that mean the catalog needs the user's access credential looked at. */
export const ACCESS_ERROR_CODES: ReadonlySet<string> = new Set([
  "ACCESS_REQUIRED",
  "ACCESS_DENIED",
  "INVALID_ACCESS_TOKEN",
  "CREDENTIAL_STORE_UNAVAILABLE",
]);
