// What the emulators section derives from one profile entry and the running sessions.
import type { ConsoleSummary, EmulatorProfileEntry, Session } from "../../records";

const EMULATOR_NAMES: Record<string, string> = {
  retroArch: "RetroArch", ppsspp: "PPSSPP", melonDs: "melonDS", azahar: "Azahar", dolphin: "Dolphin",
  pcsx2: "PCSX2", cemu: "Cemu", eden: "Eden", rpcs3: "RPCS3",
};
/** Dolphin runs both consoles: a session of either one holds the other's profile too. */
const DOLPHIN_CONSOLES: ReadonlySet<string> = new Set(["gamecube", "wii"]);

export const emulatorName = (kind: string): string => EMULATOR_NAMES[kind] ?? kind;

export const consoleName = (entry: EmulatorProfileEntry, consoles: ConsoleSummary[]): string =>
  consoles.find((item) => item.slug === entry.profile.consoleSlug)?.name ?? entry.profile.consoleSlug;

/** RetroArch and PPSSPP may be registered by hand; the others are standalone emulators. */
export const isStandalone = (entry: EmulatorProfileEntry): boolean =>
  entry.profile.kind !== "retroArch" && entry.profile.kind !== "ppsspp";

export function runningSession(entry: EmulatorProfileEntry, sessions: Session[]): Session | undefined {
  const dolphin = entry.profile.kind === "dolphin";
  return sessions.find((session) =>
    session.profileId === entry.profile.id || (dolphin && DOLPHIN_CONSOLES.has(session.profileId)));
}

export function systemFileLabel(entry: EmulatorProfileEntry): string | null {
  const { id, systemFiles } = entry.profile;
  if (id === "ps2") return "Importar BIOS";
  if (id === "switch" || id === "wiiu") return "Importar chaves";
  return systemFiles.length > 0 ? "Importar arquivo de sistema" : null;
}

/** A macOS application bundle stands for the program inside it. */
export function emulatorPath(kind: string, chosen: string): string {
  if (!chosen.endsWith(".app")) return chosen;
  return `${chosen}/Contents/MacOS/${kind === "ppsspp" ? "PPSSPPSDL" : "RetroArch"}`;
}

export const savesFolder = (entry: EmulatorProfileEntry): string | null =>
  entry.registration?.dataDirectory ?? entry.registration?.memstickDirectory ?? null;

/** The text whose change means the running sessions changed. */
export const sessionsKey = (sessions: Session[]): string =>
  sessions.map((session) => `${session.id}:${session.status}`).join(",");
