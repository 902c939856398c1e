import assert from "node:assert/strict";
import { test } from "node:test";
import type { EventName } from "../../src/events";
import type { DownloadJob, DownloadList, DownloadListItem } from "../../src/records";
import { RuntimeSnapshot } from "../../src/runtimeSnapshot";

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
const settle = () => new Promise((resolve) => setImmediate(resolve));

const item = (id: string, downloadedBytes = 0): DownloadListItem => ({
  id, gameId: `game-${id}`, status: "downloading", downloadedBytes, totalBytes: 100, bytesPerSecond: 0, error: null,
  name: `Jogo ${id}`, consoleSlug: "nes", coverUrl: null, addedAt: "2026-01-01T00:00:00+00:00", updatedAt: "2026-01-01T00:00:00+00:00",
});
const list = (...jobs: DownloadListItem[]): DownloadList => ({ jobs, concurrency: 2, sessions: [] });

/** A shell stand-in whose fetches and subscriptions answer only when the test says so. */
function harness() {
  const fetches: Deferred<DownloadList>[] = [];
  const subscriptions = new Map<EventName, { answer: Deferred<() => void>; handler: (payload: unknown) => void }>();
  const unsubscribed: EventName[] = [];
  let focusHandler: (() => void) | null = null;
  let reloads = 0;
  const runtime = new RuntimeSnapshot(
    {
      listDownloads: () => {
        const fetch = deferred<DownloadList>();
        fetches.push(fetch);
        return fetch.promise;
      },
      listen: (event, handler) => {
        const answer = deferred<() => void>();
        subscriptions.set(event, { answer, handler });
        return answer.promise;
      },
      watchFocus: (handler) => {
        focusHandler = handler;
        return () => (focusHandler = null);
      },
    },
    () => (reloads += 1),
    () => {},
  );
  const confirmAll = async () => {
    for (const [event, { answer }] of subscriptions) answer.resolve(() => unsubscribed.push(event));
    await settle();
  };
  const emit = (event: EventName, payload: unknown) => subscriptions.get(event)!.handler(payload);
  return {
    runtime, fetches, subscriptions, unsubscribed, confirmAll, emit,
    focus: () => focusHandler?.(),
    hasFocusHandler: () => focusHandler !== null,
    reloads: () => reloads,
  };
}

async function loaded(initial = list(item("a"))) {
  const h = harness();
  h.runtime.start();
  await h.confirmAll();
  h.fetches[0]!.resolve(initial);
  await settle();
  return h;
}

test("the first fetch waits for all four subscriptions", async () => {
  const h = harness();
  h.runtime.start();
  assert.deepEqual([...h.subscriptions.keys()], ["download-progress", "session-changed", "library-changed", "runtime-resync"]);
  h.subscriptions.get("download-progress")!.answer.resolve(() => {});
  await settle();
  assert.equal(h.fetches.length, 0);
  await h.confirmAll();
  assert.equal(h.fetches.length, 1);
});

test("a refused subscription sets the error and skips the first fetch; focus still fetches", async () => {
  const h = harness();
  h.runtime.start();
  h.subscriptions.get("session-changed")!.answer.reject({ code: "EVENT", message: "Sem eventos." });
  await settle();
  assert.deepEqual(h.runtime.state.error, { code: "EVENT", message: "Sem eventos." });
  assert.equal(h.fetches.length, 0);
  h.focus();
  assert.equal(h.fetches.length, 1);
  assert.equal(h.reloads(), 1);
});

test("ten state changes during one fetch cause exactly one more fetch and ten reloads", async () => {
  const h = harness();
  h.runtime.start();
  await h.confirmAll();
  for (let i = 0; i < 10; i += 1) h.emit("download-progress", { type: "stateChanged", job: item("a") });
  assert.equal(h.reloads(), 10);
  assert.equal(h.fetches.length, 1);
  h.fetches[0]!.resolve(list());
  await settle();
  assert.equal(h.fetches.length, 2);
  h.fetches[1]!.resolve(list(item("a")));
  await settle();
  assert.equal(h.fetches.length, 2);
  assert.deepEqual(h.runtime.state.snapshot, list(item("a")));
});

test("a refresh during a running fetch resolves before the rerun", async () => {
  const h = await loaded();
  const first = h.runtime.refresh();
  const second = h.runtime.refresh();
  let secondDone = false;
  void second.then(() => (secondDone = true));
  await settle();
  assert.equal(secondDone, true);
  assert.equal(h.fetches.length, 2);
  h.fetches[1]!.resolve(list());
  await settle();
  assert.equal(h.fetches.length, 3);
  h.fetches[2]!.resolve(list());
  await first;
});

test("progress patches the loaded item in place only when no fetch runs", async () => {
  const h = await loaded(list(item("a"), item("b")));
  const job: DownloadJob = { id: "b", gameId: "other", status: "paused", downloadedBytes: 60, totalBytes: null, bytesPerSecond: 9, error: null };
  h.emit("download-progress", { type: "progress", job });
  assert.equal(h.fetches.length, 1);
  assert.deepEqual(h.runtime.state.snapshot!.jobs[1], { ...item("b"), ...job });
  assert.deepEqual(h.runtime.state.snapshot!.jobs[0], item("a"));

  const before = h.runtime.state;
  h.emit("download-progress", { type: "progress", job: { ...job, id: "missing" } });
  assert.equal(h.runtime.state, before);
  assert.equal(h.fetches.length, 1);

  void h.runtime.refresh();
  h.emit("download-progress", { type: "progress", job: { ...job, downloadedBytes: 99 } });
  assert.equal(h.runtime.state.snapshot!.jobs[1]!.downloadedBytes, 60);
  h.fetches[1]!.resolve(list());
  await settle();
  assert.equal(h.fetches.length, 3);
});

test("progress before the first snapshot asks for a fetch instead of patching", async () => {
  const h = harness();
  h.runtime.start();
  await h.confirmAll();
  h.fetches[0]!.reject("down");
  await settle();
  h.emit("download-progress", { type: "progress", job: item("a") });
  assert.equal(h.fetches.length, 2);
  assert.equal(h.runtime.state.snapshot, null);
});

test("events set error and notice as the table says, and reload where it says", async () => {
  const h = await loaded();
  const cases: [EventName, unknown, { error?: unknown; notice?: unknown; fetches: number; reloads: number }][] = [
    ["download-progress", { type: "managerError", error: { code: "M1", message: "um" } }, { error: { code: "M1", message: "um" }, fetches: 0, reloads: 0 }],
    ["download-progress", { type: "managerError", error: { code: "M2", message: "dois" } }, { error: { code: "M2", message: "dois" }, fetches: 0, reloads: 0 }],
    ["download-progress", { type: "restarted", jobId: "a", artifactId: "x", reason: "Recomeçou." }, { notice: "Recomeçou.", fetches: 0, reloads: 0 }],
    ["download-progress", { type: "somethingNew" }, { fetches: 1, reloads: 0 }],
    ["session-changed", { id: "s", purpose: "game", status: "running" }, { error: { code: "M2", message: "dois" }, fetches: 1, reloads: 1 }],
    ["session-changed", { type: "ended", session: {} }, { fetches: 1, reloads: 1 }],
    ["session-changed", { type: "error", error: { code: "S", message: "sessão" } }, { error: { code: "S", message: "sessão" }, fetches: 1, reloads: 1 }],
    ["library-changed", null, { fetches: 1, reloads: 1 }],
    ["runtime-resync", null, { fetches: 1, reloads: 1 }],
  ];
  for (const [event, payload, expected] of cases) {
    const fetchesBefore = h.fetches.length;
    const reloadsBefore = h.reloads();
    h.emit(event, payload);
    const label = `${event} ${JSON.stringify(payload)}`;
    if ("error" in expected) assert.deepEqual(h.runtime.state.error, expected.error, label);
    if ("notice" in expected) assert.equal(h.runtime.state.notice, expected.notice, label);
    assert.equal(h.fetches.length - fetchesBefore, expected.fetches, label);
    assert.equal(h.reloads() - reloadsBefore, expected.reloads, label);
    h.fetches.at(-1)!.resolve(list(item("a")));
    await settle();
  }
  // A successful fetch does not clear an error; clearError does.
  assert.deepEqual(h.runtime.state.error, { code: "S", message: "sessão" });
  h.runtime.clearError();
  h.runtime.clearNotice();
  assert.equal(h.runtime.state.error, null);
  assert.equal(h.runtime.state.notice, null);
});

test("a failed fetch keeps the snapshot, sets the error and drops requests made meanwhile", async () => {
  const h = await loaded();
  void h.runtime.refresh();
  void h.runtime.refresh();
  h.fetches[1]!.reject({ code: "LIST", message: "Falhou." });
  await settle();
  assert.deepEqual(h.runtime.state.error, { code: "LIST", message: "Falhou." });
  assert.deepEqual(h.runtime.state.snapshot, list(item("a")));
  assert.equal(h.fetches.length, 2);
});

test("after teardown nothing is written, every subscription ends and late confirmations end at once", async () => {
  const h = harness();
  h.runtime.start();
  h.subscriptions.get("download-progress")!.answer.resolve(() => h.unsubscribed.push("download-progress"));
  await settle();
  h.runtime.stop();
  assert.deepEqual(h.unsubscribed, ["download-progress"]);
  assert.equal(h.hasFocusHandler(), false);
  await h.confirmAll();
  assert.deepEqual(h.unsubscribed.sort(), ["download-progress", "library-changed", "runtime-resync", "session-changed"]);
  assert.equal(h.fetches.length, 0);

  const live = await loaded();
  void live.runtime.refresh();
  live.runtime.stop();
  live.fetches[1]!.resolve(list());
  await settle();
  assert.deepEqual(live.runtime.state.snapshot, list(item("a")));
});
