import { normalizeError } from "./errors";
import type { EventName, Listen, Unlisten } from "./events";
import type { DownloadJob, DownloadList, DownloadManagerEvent, LauncherError, SessionChange } from "./records";

export interface SnapshotState {
  snapshot: DownloadList | null;
  error: LauncherError | null;
  notice: string | null;
}

export interface SnapshotSources {
  listDownloads: () => Promise<DownloadList>;
  listen: Listen;
  /** Calls the handler on every focus of the page's window; answers the function that stops it. */
  watchFocus: (handler: () => void) => () => void;
}

const JOB_FIELDS = ["id", "gameId", "status", "downloadedBytes", "totalBytes", "bytesPerSecond", "error"] as const;

/**
 * The page-wide copy of the download queue. At most one download_list is in flight; any number of
 * triggers during a fetch collapse into one more fetch after it.
 */
export class RuntimeSnapshot {
  state: SnapshotState = { snapshot: null, error: null, notice: null };
  private alive = true;
  private running = false;
  private pending = false;
  private loaded = false;
  private unsubscribers: Unlisten[] = [];
  private stopFocus: (() => void) | null = null;

  constructor(
    private readonly sources: SnapshotSources,
    private readonly reload: () => void,
    private readonly onChange: (state: SnapshotState) => void,
  ) {}

  start(): void {
    const subscriptions = (
      [
        ["download-progress", (p: unknown) => this.onDownloadEvent(p as DownloadManagerEvent)],
        ["session-changed", (p: unknown) => this.onSessionChange(p as SessionChange)],
        ["library-changed", () => this.refetchAndReload()],
        ["runtime-resync", () => this.refetchAndReload()],
      ] as [EventName, (payload: unknown) => void][]
    ).map(([event, handler]) => this.subscribe(event, handler));
    Promise.all(subscriptions).then(
      () => void this.request(),
      (failure) => this.whileAlive(() => this.set({ error: normalizeError(failure) })),
    );
    this.stopFocus = this.sources.watchFocus(() => this.refetchAndReload());
  }

  stop(): void {
    this.alive = false;
    for (const unsubscribe of this.unsubscribers.splice(0)) unsubscribe();
    this.stopFocus?.();
    this.stopFocus = null;
  }

  refresh = (): Promise<void> => this.request();
  clearError = (): void => this.set({ error: null });
  clearNotice = (): void => this.set({ notice: null });

  private async subscribe(event: EventName, handler: (payload: unknown) => void): Promise<void> {
    const unsubscribe = await this.sources.listen(event, (payload) => this.whileAlive(() => handler(payload)));
    if (this.alive) this.unsubscribers.push(unsubscribe);
    else unsubscribe();
  }

  private async request(): Promise<void> {
    this.pending = true;
    if (this.running) return;
    this.running = true;
    try {
      while (this.pending && this.alive) {
        this.pending = false;
        let list: DownloadList;
        try {
          list = await this.sources.listDownloads();
        } catch (failure) {
          this.pending = false;
          this.whileAlive(() => this.set({ error: normalizeError(failure) }));
          return;
        }
        this.whileAlive(() => {
          this.loaded = true;
          this.set({ snapshot: list });
        });
      }
    } finally {
      this.running = false;
    }
  }

  private onDownloadEvent(event: DownloadManagerEvent): void {
    switch (event.type) {
      case "managerError":
        this.set({ error: event.error });
        return;
      case "restarted":
        this.set({ notice: event.reason });
        return;
      case "progress":
        if (this.loaded && !this.running) this.patch(event.job);
        else void this.request();
        return;
      case "stateChanged":
        this.refetchAndReload();
        return;
      default:
        void this.request();
    }
  }

  private onSessionChange(payload: SessionChange): void {
    if ("type" in payload && payload.type === "error" && payload.error) this.set({ error: payload.error });
    this.refetchAndReload();
  }

  private refetchAndReload(): void {
    void this.request();
    this.reload();
  }

  /** Applies a progress event in place: only the job's own fields change, the item keeps its catalog data. */
  private patch(job: DownloadJob): void {
    const snapshot = this.state.snapshot;
    if (!snapshot) return;
    const index = snapshot.jobs.findIndex((item) => item.id === job.id);
    if (index < 0) return;
    const item = { ...snapshot.jobs[index]! };
    for (const field of JOB_FIELDS) (item as Record<string, unknown>)[field] = job[field];
    const jobs = snapshot.jobs.slice();
    jobs[index] = item;
    this.set({ snapshot: { ...snapshot, jobs } });
  }

  private whileAlive(action: () => void): void {
    if (this.alive) action();
  }

  private set(change: Partial<SnapshotState>): void {
    this.state = { ...this.state, ...change };
    this.onChange(this.state);
  }
}
