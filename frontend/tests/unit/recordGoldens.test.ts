// The contract between the native records and src/records.ts. The C++ record tests write one golden per
// record kind the page reads or sends (a list of samples, <build>/record-goldens/<kind>.json); each is
// checked here against the page's own types. scripts/test.sh sets LAUNCHER_RECORD_GOLDENS after running
// the C++ tests; then a missing golden fails. Without the variable (the front end's tests run alone) the
// goldens are skipped and the summary says why.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import type {
  AccessState, CatalogEntry, CatalogPage, CatalogQuery, CatalogState, ConsoleSummary, DownloadJob, DownloadList,
  DownloadListItem, DownloadManagerEvent, DownloadStatus, EmulatorPackage, EmulatorPackageSource, EmulatorProfile,
  EmulatorProfileEntry, EmulatorRegistration, Family, GameState, LauncherError, ProfileStatus, Session, SessionChange,
  SortOrder, SyncResult, UpdatePhase, UpdateState,
} from "../../src/records";
import { boolean, dictionary, list, nullable, number, oneOf, record, tagged, text, type Shape } from "./recordChecks";

const launcherError = record<LauncherError>({ code: text, message: text });

const session = record<Session>({
  id: text, gameId: nullable(text), purpose: text, profileId: text, startedAt: text, endedAt: nullable(text),
  exitCode: nullable(number), exitSignal: nullable(number), status: text, logPath: nullable(text),
  error: nullable(launcherError),
});

const downloadStatus = oneOf<DownloadStatus>({
  queued: true, downloading: true, paused: true, verifying: true, installing: true, ready: true, canceled: true, error: true,
});
const jobMembers: Shape<DownloadJob> = {
  id: text, gameId: text, status: downloadStatus, downloadedBytes: number, totalBytes: nullable(number),
  bytesPerSecond: number, error: nullable(launcherError),
};
const downloadJob = record<DownloadJob>(jobMembers);
const downloadList = record<DownloadList>({
  jobs: list(record<DownloadListItem>({
    ...jobMembers, name: text, consoleSlug: text, coverUrl: nullable(text), addedAt: text, updatedAt: text,
  })),
  concurrency: number,
  sessions: list(session),
});
const downloadManagerEvent = tagged<DownloadManagerEvent>({
  managerError: { error: launcherError },
  progress: { job: downloadJob },
  stateChanged: { job: downloadJob },
  restarted: { jobId: text, artifactId: text, reason: text },
});
const sessionEvent = tagged<Extract<SessionChange, { type: string }>>({
  ended: { session },
  error: { error: launcherError },
});

const updatePhase = oneOf<UpdatePhase>({
  idle: true, checking: true, available: true, downloading: true, verifying: true, ready: true, installing: true,
  failed: true, restartRequired: true,
});
const updateState = record<UpdateState>({
  currentVersion: text, configured: boolean, phase: updatePhase,
  release: nullable(record<NonNullable<UpdateState["release"]>>({ version: text, notes: nullable(text) })),
  downloadedBytes: number, totalBytes: nullable(number), error: nullable(launcherError),
});

const family = oneOf<Family>({ nintendo: true, playstation: true });
const sourceStatus = oneOf<CatalogEntry["sourceStatus"]>({ candidate: true, manual: true, missing: true, review: true });
const compatibility = oneOf<CatalogEntry["compatibility"]>({
  untested: true, verified: true, experimental: true, unsupported: true,
});
const sortOrder = oneOf<SortOrder>({
  "name-asc": true, "name-desc": true, "size-desc": true, "size-asc": true, console: true, "recently-played": true,
  "recently-installed": true,
});
const sizeFilter = oneOf<NonNullable<CatalogQuery["size"]>>({ small: true, medium: true, large: true, huge: true });
const installationFilter = oneOf<NonNullable<CatalogQuery["installation"]>>({ installed: true, available: true });

const catalogState = record<CatalogState>({ revision: nullable(text), syncedAt: nullable(text), total: number, withSourceUrl: number });
const catalogEntry = record<CatalogEntry>({
  id: text, name: text, searchKey: text, consoleSlug: text, reportedSizeBytes: nullable(number), coverUrl: nullable(text),
  hasSourceUrl: boolean, sourceStatus, compatibility, active: boolean, favorite: boolean, installed: boolean,
  lastPlayedAt: nullable(text),
});

const profileStatus = record<ProfileStatus>({ profileId: text, ready: boolean, issues: list(launcherError) });
const emulatorPackage = record<EmulatorPackage>(
  {
    id: text, name: text, version: text, targets: list(text), url: text, format: text, sizeBytes: number,
    maxExpandedBytes: number, entrypoint: text, bundleRoot: nullable(text), links: dictionary(text), license: text,
    source: text, observedAt: text,
  },
  ["sha256", "binarySha256"],
);
const emulatorRegistration = record<EmulatorRegistration>(
  {
    profileId: text, binary: text, core: nullable(text), version: text, coreIdentityVerified: boolean,
    memstickDirectory: nullable(text), dataDirectory: nullable(text),
  },
  ["binarySha256", "coreSha256"],
);
const emulatorProfile = record<EmulatorProfile>({
  id: text, consoleSlug: text, kind: text, version: text, coreName: nullable(text), extensions: list(text),
  systemFiles: list(record<EmulatorProfile["systemFiles"][number]>({ name: text, sizeBytes: number, md5: text })),
  runtimeValidated: boolean, inputNotes: list(text), experimental: boolean,
});

interface Golden {
  check: (value: unknown, at: string) => void;
  /** Enumerations and variants: each of their texts must appear among the samples. */
  texts?: string[];
}
const every = (check: Golden["check"] & { texts: string[] }): Golden => ({ check, texts: check.texts });

const GOLDENS: Record<string, Golden> = {
  session: { check: session },
  "session-event": every(sessionEvent),
  "game-state": {
    check: record<GameState>({
      installed: boolean, canInstall: boolean, preparation: nullable(profileStatus), issue: nullable(launcherError),
      history: list(session),
    }),
  },
  "download-list": { check: downloadList },
  "download-manager-event": every(downloadManagerEvent),
  "download-status": every(downloadStatus),
  "update-state": { check: updateState },
  "update-phase": every(updatePhase),
  "access-state": {
    check: record<AccessState>({ apiUrl: text, credentialSaved: boolean, requiresCredential: boolean }),
  },
  "catalog-state": { check: catalogState },
  "sync-result": { check: record<SyncResult>({ changed: boolean, state: catalogState }) },
  "console-summary": {
    check: record<ConsoleSummary>({
      slug: text, name: text, family, block: number, emulator: text, expectedWithUrl: number, total: number,
      withSourceUrl: number,
    }),
  },
  "catalog-page": {
    check: record<CatalogPage>({ totalBytes: number, items: list(catalogEntry), total: number, page: number, pageSize: number }),
  },
  "catalog-query": {
    check: record<CatalogQuery>({
      query: nullable(text), family: nullable(family), consoleSlug: nullable(text), favoritesOnly: nullable(boolean),
      installedOnly: nullable(boolean), installation: nullable(installationFilter), size: nullable(sizeFilter),
      sort: nullable(sortOrder), page: number, pageSize: number,
    }),
  },
  family: every(family),
  "source-status": every(sourceStatus),
  compatibility: every(compatibility),
  "sort-order": every(sortOrder),
  "size-filter": every(sizeFilter),
  "installation-filter": every(installationFilter),
  "emulator-profile-entry": {
    check: record<EmulatorProfileEntry>({
      profile: emulatorProfile, registration: nullable(emulatorRegistration), status: profileStatus,
      packages: list(emulatorPackage), canConfigure: boolean,
    }),
  },
  "emulator-package-source": { check: record<EmulatorPackageSource>({ packageId: text, source: text }) },
};

const folder = process.env.LAUNCHER_RECORD_GOLDENS;
const title = "the native records read with the page's types";
if (!folder) {
  test(title, { skip: "LAUNCHER_RECORD_GOLDENS is not set: the C++ record tests write the goldens, scripts/test.sh points at them" }, () => {});
} else {
  describe(title, () => {
    for (const [kind, { check, texts }] of Object.entries(GOLDENS)) {
      test(kind, () => {
        const file = path.join(folder, `${kind}.json`);
        assert.ok(existsSync(file), `${file} is missing: the C++ record tests write it`);
        const samples: unknown = JSON.parse(readFileSync(file, "utf8"));
        assert.ok(Array.isArray(samples) && samples.length > 0, `${file} holds no samples`);
        samples.forEach((sample, index) => check(sample, `${kind}[${index}]`));
        if (texts) {
          const seen = samples.map((sample) => (typeof sample === "string" ? sample : (sample as { type: string }).type));
          assert.deepEqual([...new Set(seen)].sort(), [...texts].sort(), `the texts of ${kind}`);
        }
      });
    }
  });
}
