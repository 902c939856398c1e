// Replies of the fake shell for the settings tests: access states, update states, the 20 emulator
// profiles with their packages, and the console summaries that name them.
import type {
  AccessState, ConsoleSummary, EmulatorPackage, EmulatorProfileEntry, EmulatorRegistration, Session, UpdatePhase,
  UpdateState,
} from "../../src/records";

export const ACCESS: Record<"localCatalog" | "saved" | "required", AccessState> = {
  localCatalog: { apiUrl: "http://127.0.0.1:8080", credentialSaved: false, requiresCredential: false },
  saved: { apiUrl: "https://catalog.invalid", credentialSaved: true, requiresCredential: true },
  required: { apiUrl: "https://catalog.invalid", credentialSaved: false, requiresCredential: true },
};

export function updateState(phase: UpdatePhase, change: Partial<UpdateState> = {}): UpdateState {
  return {
    currentVersion: "1.0.12", configured: true, phase, release: null, downloadedBytes: 0, totalBytes: null, error: null,
    ...change,
  };
}

export const RELEASE = { version: "1.0.13", notes: "Correções na fila.\nNovo tema escuro." };

// id, kind, version, core, console name
const PROFILES: [string, string, string, string | null, string][] = [
  ["nes", "retroArch", "1.22.2", "fceumm", "NES"],
  ["fds", "retroArch", "1.22.2", "fceumm", "Famicom Disk System"],
  ["snes", "retroArch", "1.22.2", "snes9x", "Super Nintendo"],
  ["sufami", "retroArch", "1.22.2", "snes9x", "Sufami Turbo"],
  ["n64", "retroArch", "1.22.2", "mupen64plus_next", "Nintendo 64"],
  ["gb", "retroArch", "1.22.2", "gambatte", "Game Boy"],
  ["gbc", "retroArch", "1.22.2", "gambatte", "Game Boy Color"],
  ["gba", "retroArch", "1.22.2", "mgba", "Game Boy Advance"],
  ["gameandwatch", "retroArch", "1.22.2", "gw", "Game & Watch"],
  ["virtualboy", "retroArch", "1.22.2", "mednafen_vb", "Virtual Boy"],
  ["psx", "retroArch", "1.22.2", "pcsx_rearmed", "PlayStation 1"],
  ["psp", "ppsspp", "1.20.4", null, "PSP"],
  ["nds", "melonDs", "1.1", null, "Nintendo DS"],
  ["3ds", "azahar", "2126.1.2", null, "Nintendo 3DS"],
  ["gamecube", "dolphin", "2609", null, "GameCube"],
  ["wii", "dolphin", "2609", null, "Wii"],
  ["ps2", "pcsx2", "2.8.2", null, "PlayStation 2"],
  ["wiiu", "cemu", "2.6", null, "Wii U"],
  ["switch", "eden", "0.2.1", null, "Switch"],
  ["ps3", "rpcs3", "0.0.42-20076-1707d7fc", null, "PlayStation 3"],
];
const SYSTEM_FILES: Record<string, string> = { fds: "disksys.rom", sufami: "STBIOS.bin" };
const INPUT_NOTES: Record<string, string> = {
  gamecube: "Configure o controle de GameCube no Dolphin; acessórios exigidos variam por jogo.",
  wii: "Jogos podem exigir Wii Remote, apontador, movimento e Nunchuk. Um gamepad genérico não cobre todas essas entradas.",
};

function emulatorPackage(id: string, name: string, version: string, sizeBytes: number): EmulatorPackage {
  return {
    id, name, version, targets: ["windowsX64"], url: `https://packages.invalid/${id}.zip`, format: "zip", sizeBytes,
    maxExpandedBytes: sizeBytes * 4, entrypoint: "emulator.exe", bundleRoot: null, links: {}, license: "GPL-2.0",
    source: "https://packages.invalid", observedAt: "2026-01-01T00:00:00+00:00",
  };
}

function packagesOf(id: string, kind: string, version: string, core: string | null): EmulatorPackage[] {
  if (id === "ps3") return [];
  const main = emulatorPackage(`${kind}-windows-${version}`, kind === "retroArch" ? "RetroArch" : kind, version, 50 * 1024 ** 2);
  return core ? [main, emulatorPackage(`${core}-windowsx64`, `Core ${core}`, "20261011", 2 * 1024 ** 2)] : [main];
}

export const registration = (profileId: string, change: Partial<EmulatorRegistration> = {}): EmulatorRegistration => ({
  profileId, binary: `/opt/${profileId}/emulator`, core: null, version: "1", coreIdentityVerified: true,
  memstickDirectory: null, dataDirectory: null, ...change,
});

/** The 20 profiles, none ready, with the given entries changed. */
export function profileEntries(changes: Record<string, Partial<EmulatorProfileEntry>> = {}): EmulatorProfileEntry[] {
  return PROFILES.map(([id, kind, version, core]) => ({
    profile: {
      id, consoleSlug: id, kind, version, coreName: core, extensions: [],
      systemFiles: SYSTEM_FILES[id] ? [{ name: SYSTEM_FILES[id]!, sizeBytes: 8192, md5: "0".repeat(32) }] : [],
      runtimeValidated: false, inputNotes: INPUT_NOTES[id] ? [INPUT_NOTES[id]!] : [],
      experimental: ["cemu", "eden", "rpcs3"].includes(kind),
    },
    registration: null,
    status: { profileId: id, ready: false, issues: [{ code: "EMULATOR_MISSING", message: "Prepare o emulador deste console." }] },
    packages: packagesOf(id, kind, version, core),
    canConfigure: false,
    ...changes[id],
  }));
}

export const CONSOLES: ConsoleSummary[] = PROFILES.map(([slug, , , , name], index) => ({
  slug, name, family: "nintendo", block: index, emulator: "", expectedWithUrl: 0, total: 0, withSourceUrl: 0,
}));

export const session = (id: string, profileId: string, purpose: string): Session => ({
  id, gameId: purpose === "game" ? "g1" : null, purpose, profileId, startedAt: "2026-03-10T12:00:00+00:00",
  endedAt: null, exitCode: null, exitSignal: null, status: "running", logPath: null, error: null,
});
