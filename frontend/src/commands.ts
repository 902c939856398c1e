import { invoke } from "./bridge";
import type {
  AccessState, CatalogEntry, CatalogPage, CatalogQuery, CatalogState, ConsoleSummary, DownloadJob,
  DownloadList, DownloadStatus, EmulatorPackageSource, EmulatorProfileEntry, EmulatorRegistration, GameState,
  ProfileStatus, Session, SyncResult, UpdateState,
} from "./records";

export type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

/** One wrapper per native command: no time-out, retry or conversion; failures reject as the shell delivered them. */
export function createCommandClient(call: Invoke) {
  return {
    getUpdateState: () => call<UpdateState>("update_state", {}),
    checkUpdate: () => call<UpdateState>("update_check", {}),
    downloadUpdate: () => call<UpdateState>("update_download", {}),
    cancelUpdate: () => call<UpdateState>("update_cancel", {}),
    installUpdate: () => call<null>("update_install", {}),
    closeApp: () => call<null>("app_close", {}),
    getAccessState: () => call<AccessState>("access_state", {}),
    connectAccess: (token: string) => call<AccessState>("access_connect", { token }),
    disconnectAccess: () => call<AccessState>("access_disconnect", {}),
    getCatalogState: () => call<CatalogState>("catalog_state", {}),
    syncCatalog: () => call<SyncResult>("catalog_sync", {}),
    queryGames: (query: CatalogQuery) => call<CatalogPage>("catalog_query", { query }),
    getGame: (id: string) => call<CatalogEntry>("catalog_game", { id }),
    listConsoles: () => call<ConsoleSummary[]>("catalog_consoles", {}),
    setFavorite: (id: string, favorite: boolean) => call<null>("favorite_set", { id, favorite }),
    listDownloads: () => call<DownloadList>("download_list", {}),
    enqueueDownload: (id: string) => call<DownloadJob>("download_enqueue", { id }),
    pauseDownload: (id: string) => call<null>("download_pause", { id }),
    resumeDownload: (id: string) => call<null>("download_resume", { id }),
    refreshDownload: (id: string) => call<DownloadJob>("download_refresh", { id }),
    cancelDownload: (id: string) => call<null>("download_cancel", { id }),
    removeDownloads: (ids: string[]) => call<number>("download_remove", { ids }),
    clearDownloads: (statuses: DownloadStatus[]) => call<number>("download_clear", { statuses }),
    moveDownload: (id: string, index: number) => call<null>("download_move", { id, index }),
    prioritizeDownload: (id: string) => call<null>("download_prioritize", { id }),
    setDownloadConcurrency: (value: number) => call<null>("download_concurrency_set", { value }),
    getGameState: (id: string) => call<GameState>("game_state", { id }),
    prepareGame: (id: string) => call<ProfileStatus>("game_prepare", { id }),
    uninstallGame: (id: string) => call<null>("game_uninstall", { id }),
    launchGame: (id: string) => call<Session>("game_launch", { id }),
    configureEmulator: (profileId: string) => call<Session>("emulator_configure", { profileId }),
    stopSession: (id: string) => call<null>("session_stop", { id }),
    listEmulatorProfiles: () => call<EmulatorProfileEntry[]>("emulator_profiles", {}),
    registerEmulator: (profileId: string, binary: string, core: string | null, version: string) =>
      call<EmulatorRegistration>("emulator_register", { profileId, binary, core, version }),
    importSystemFile: (profileId: string, source: string) =>
      call<string>("system_file_import", { profileId, source }),
    prepareEmulatorPackages: (profileId: string, sources: EmulatorPackageSource[] | null) =>
      call<EmulatorRegistration>("emulator_package_prepare", { profileId, sources }),
    cancelEmulatorPreparation: () => call<null>("emulator_package_cancel", {}),
  };
}

export type CommandClient = ReturnType<typeof createCommandClient>;

export const commandClient: CommandClient = createCommandClient(invoke);
