// Shapes of the native side's replies and event payloads, as the page reads them.
// Replies are used as they arrive: nothing here is checked at run time.

export interface LauncherError {
  code: string;
  message: string;
}

export type DownloadStatus =
  | "queued" | "downloading" | "paused" | "verifying" | "installing" | "ready" | "canceled" | "error";

export interface DownloadJob {
  id: string;
  gameId: string;
  status: DownloadStatus;
  downloadedBytes: number;
  totalBytes: number | null;
  bytesPerSecond: number;
  error: LauncherError | null;
}

export interface DownloadListItem extends DownloadJob {
  name: string;
  consoleSlug: string;
  coverUrl: string | null;
  addedAt: string;
  updatedAt: string;
}

export interface Session {
  id: string;
  gameId: string | null;
  purpose: string;
  profileId: string;
  startedAt: string;
  endedAt: string | null;
  exitCode: number | null;
  exitSignal: number | null;
  status: string;
  logPath: string | null;
  error: LauncherError | null;
}

export interface DownloadList {
  jobs: DownloadListItem[];
  concurrency: number;
  sessions: Session[];
}

export type DownloadManagerEvent =
  | { type: "managerError"; error: LauncherError }
  | { type: "progress"; job: DownloadJob }
  | { type: "stateChanged"; job: DownloadJob }
  | { type: "restarted"; jobId: string; artifactId: string; reason: string };

export type SessionChange =
  | { type: "ended"; session: Session }
  | { type: "error"; error: LauncherError }
  | Session;

export type UpdatePhase =
  | "idle" | "checking" | "available" | "downloading" | "verifying" | "ready" | "installing" | "failed"
  | "restartRequired";

export interface UpdateState {
  currentVersion: string;
  configured: boolean;
  phase: UpdatePhase;
  release: { version: string; notes: string | null } | null;
  downloadedBytes: number;
  totalBytes: number | null;
  error: LauncherError | null;
}

export interface AccessState {
  apiUrl: string;
  credentialSaved: boolean;
  requiresCredential: boolean;
}

export type Family = "nintendo" | "playstation";

export interface CatalogState {
  revision: string | null;
  syncedAt: string | null;
  total: number;
  withSourceUrl: number;
}

export interface SyncResult {
  changed: boolean;
  state: CatalogState;
}

export interface ConsoleSummary {
  slug: string;
  name: string;
  family: Family;
  block: number;
  emulator: string;
  expectedWithUrl: number;
  total: number;
  withSourceUrl: number;
}

export type SortOrder =
  | "name-asc" | "name-desc" | "size-desc" | "size-asc" | "console" | "recently-played" | "recently-installed";

export interface CatalogQuery {
  query?: string | null;
  family?: Family | null;
  consoleSlug?: string | null;
  favoritesOnly?: boolean | null;
  installedOnly?: boolean | null;
  installation?: "installed" | "available" | null;
  size?: "small" | "medium" | "large" | "huge" | null;
  sort?: SortOrder | null;
  page: number;
  pageSize: number;
}

export interface CatalogEntry {
  id: string;
  name: string;
  searchKey: string;
  consoleSlug: string;
  reportedSizeBytes: number | null;
  coverUrl: string | null;
  hasSourceUrl: boolean;
  sourceStatus: "candidate" | "manual" | "missing" | "review";
  compatibility: "untested" | "verified" | "experimental" | "unsupported";
  active: boolean;
  favorite: boolean;
  installed: boolean;
  lastPlayedAt: string | null;
}

export interface CatalogPage {
  totalBytes: number;
  items: CatalogEntry[];
  total: number;
  page: number;
  pageSize: number;
}

export interface ProfileStatus {
  profileId: string;
  ready: boolean;
  issues: LauncherError[];
}

export interface GameState {
  installed: boolean;
  canInstall: boolean;
  preparation: ProfileStatus | null;
  issue: LauncherError | null;
  history: Session[];
}

export interface EmulatorRegistration {
  profileId: string;
  binary: string;
  core: string | null;
  version: string;
  coreIdentityVerified: boolean;
  memstickDirectory: string | null;
  dataDirectory: string | null;
}

export interface EmulatorProfile {
  id: string;
  consoleSlug: string;
  kind: string;
  version: string;
  coreName: string | null;
  extensions: string[];
  systemFiles: { name: string; sizeBytes: number; md5: string }[];
  runtimeValidated: boolean;
  inputNotes: string[];
  experimental: boolean;
}

export interface EmulatorPackage {
  id: string;
  name: string;
  version: string;
  targets: string[];
  url: string;
  format: string;
  sizeBytes: number;
  maxExpandedBytes: number;
  entrypoint: string;
  bundleRoot: string | null;
  links: Record<string, string>;
  license: string;
  source: string;
  observedAt: string;
}

export interface EmulatorProfileEntry {
  profile: EmulatorProfile;
  registration: EmulatorRegistration | null;
  status: ProfileStatus;
  packages: EmulatorPackage[];
  canConfigure: boolean;
}

export interface EmulatorPackageSource {
  packageId: string;
  source: string;
}
