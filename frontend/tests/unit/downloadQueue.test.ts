import assert from "node:assert/strict";
import { test } from "node:test";
import { dropIndex, groupJobs, oldFinishedJobs, summarize } from "../../src/downloads/queue";
import type { DownloadListItem, DownloadStatus } from "../../src/records";

const job = (id: string, status: DownloadStatus, extra: Partial<DownloadListItem> = {}) => ({
  id, gameId: id, status, downloadedBytes: 0, totalBytes: 100, bytesPerSecond: 0, error: null, name: id, consoleSlug: "nes",
  coverUrl: null, addedAt: "", updatedAt: "2026-03-10T12:00:00Z", ...extra,
}) as DownloadListItem;

test("the summary title follows the first status class present", () => {
  const cases: [DownloadStatus[], string][] = [
    [["verifying", "installing", "queued"], "Baixando 2 jogos"],
    [["paused", "queued"], "Aguardando na fila"],
    [["error", "paused"], "Downloads pausados"],
    [["error"], "Downloads com falha"],
  ];
  for (const [statuses, title] of cases) assert.equal(summarize(statuses.map((status, i) => job(String(i), status))).title, title);
  const detail = summarize([job("a", "paused", { totalBytes: 0 }), job("b", "error"), job("c", "error", { downloadedBytes: 50 })]).detail;
  assert.equal(detail, "50 B de 200 B · 1 pausado · 2 com falha");
});

test("groups: unfinished in queue order, finished newest first", () => {
  const groups = groupJobs([
    job("r1", "ready", { updatedAt: "2026-03-01" }), job("q", "queued"), job("r2", "ready", { updatedAt: "2026-03-05" }), job("p", "paused"),
  ]);
  assert.deepEqual(groups.map((group) => group.jobs.map((item) => item.id)), [["q", "p"], ["r2", "r1"], []]);
});

test("a drop asks for the target's place among the others, and no move for the same place", () => {
  const ids = ["a", "b", "c"];
  assert.equal(dropIndex(ids, "b", "a", true), null);
  assert.equal(dropIndex(ids, "c", "a", false), 0);
  assert.equal(dropIndex(ids, "a", "c", true), 2);
  assert.equal(dropIndex(ids, "a", "gone", true), null);
});

test("retention removes finished jobs older than the limit and keeps unparsable times", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  const jobs = [
    job("old", "canceled", { updatedAt: "2026-03-09T11:00:00Z" }), job("fresh", "ready", { updatedAt: "2026-03-09T13:00:00Z" }),
    job("odd", "ready", { updatedAt: "ontem" }), job("open", "paused", { updatedAt: "2026-01-01T00:00:00Z" }),
  ];
  assert.deepEqual(oldFinishedJobs(jobs, "day", now), ["old"]);
  assert.deepEqual(oldFinishedJobs(jobs, "week", now), []);
});
