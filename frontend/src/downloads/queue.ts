// What the downloads screen derives from one snapshot of the queue: groups, ranks, the summary and the
// texts of each row. Computed once per snapshot, not per row.
import { formatBytes, formatRelativeTime, formatRemainingTime } from "../formats";
import type { DownloadListItem, DownloadStatus } from "../records";
import { counted } from "../library/query";

export const ACTIVE: ReadonlySet<DownloadStatus> = new Set(["queued", "downloading", "verifying", "installing"]);
export const FINISHED: ReadonlySet<DownloadStatus> = new Set(["ready", "canceled"]);
export const TRANSFERRING: ReadonlySet<DownloadStatus> = new Set(["downloading", "verifying", "installing"]);
export const isUnfinished = (job: DownloadListItem) => !FINISHED.has(job.status);
export const hasSize = (job: DownloadListItem) => job.totalBytes !== null && job.totalBytes > 0;

export const STATUS_LABELS: Record<DownloadStatus, string> = {
  queued: "Na fila", downloading: "Baixando", paused: "Pausado", verifying: "Verificando", installing: "Instalando",
  ready: "Concluído", canceled: "Cancelado", error: "Falha",
};

/** A number, a blank and the singular or plural form. */
export const countedText = (count: number, one: string, many: string) => `${count} ${counted(count, one, many)}`;

export type GroupId = "active" | "ready" | "canceled";
export interface Group {
  id: GroupId;
  title: string;
  empty: string;
  jobs: DownloadListItem[];
}

const newestFirst = (a: DownloadListItem, b: DownloadListItem) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0);

export function groupJobs(jobs: DownloadListItem[]): Group[] {
  return [
    { id: "active", title: "Em andamento", empty: "Nada baixando agora.", jobs: jobs.filter(isUnfinished) },
    { id: "ready", title: "Concluídos", empty: "Nenhum download concluído na lista.", jobs: jobs.filter((job) => job.status === "ready").sort(newestFirst) },
    { id: "canceled", title: "Cancelados", empty: "Nenhum download cancelado na lista.", jobs: jobs.filter((job) => job.status === "canceled").sort(newestFirst) },
  ];
}

/** Queue ranks of the queued jobs, from 1, in the order of the unfinished group. */
export function queueRanks(active: DownloadListItem[]): Map<string, number> {
  const ranks = new Map<string, number>();
  for (const job of active) if (job.status === "queued") ranks.set(job.id, ranks.size + 1);
  return ranks;
}

export interface QueueSummary {
  title: string;
  detail: string;
  total: number;
  downloaded: number;
  canPause: boolean;
  canResume: boolean;
}

export function summarize(active: DownloadListItem[]): QueueSummary {
  const transferring = active.filter((job) => TRANSFERRING.has(job.status));
  const count = (status: DownloadStatus) => active.filter((job) => job.status === status).length;
  const speed = transferring.reduce((sum, job) => sum + job.bytesPerSecond, 0);
  const sized = active.filter(hasSize);
  const total = sized.reduce((sum, job) => sum + job.totalBytes!, 0);
  const downloaded = sized.reduce((sum, job) => sum + job.downloadedBytes, 0);
  const left = transferring.filter(hasSize).reduce((sum, job) => sum + job.totalBytes! - job.downloadedBytes, 0);
  const [queued, paused, failed] = [count("queued"), count("paused"), count("error")];
  const title = transferring.length > 0
    ? `Baixando ${countedText(transferring.length, "jogo", "jogos")}`
    : queued > 0 ? "Aguardando na fila" : paused > 0 ? "Downloads pausados" : "Downloads com falha";
  const parts = [
    speed > 0 ? `${formatBytes(speed)}/s` : null,
    speed > 0 ? formatRemainingTime(left, speed) : null,
    total > 0 ? `${formatBytes(downloaded)} de ${formatBytes(total)}` : null,
    queued > 0 ? `${queued} na fila` : null,
    paused > 0 ? countedText(paused, "pausado", "pausados") : null,
    failed > 0 ? `${failed} com falha` : null,
  ];
  return {
    title, detail: parts.filter(Boolean).join(" · "), total, downloaded,
    canPause: transferring.length > 0 || queued > 0, canResume: paused > 0,
  };
}

function progressText(job: DownloadListItem): string {
  const done = job.downloadedBytes > 0 ? formatBytes(job.downloadedBytes) : "0 B";
  return hasSize(job) ? `${done} de ${formatBytes(job.totalBytes)}` : `${done} · tamanho a confirmar`;
}

export function jobMetrics(job: DownloadListItem, rank: number | undefined, now = new Date()): string {
  const progress = progressText(job);
  let parts: (string | null)[];
  switch (job.status) {
    case "queued":
      parts = [progress, rank === 1 ? "Próximo da fila" : rank ? `${rank}º na fila` : null];
      break;
    case "downloading":
      parts = [progress, job.bytesPerSecond > 0 ? `${formatBytes(job.bytesPerSecond)}/s` : null,
        hasSize(job) ? formatRemainingTime(job.totalBytes! - job.downloadedBytes, job.bytesPerSecond) : null];
      break;
    case "verifying": parts = [progress, "Conferindo a integridade"]; break;
    case "installing": parts = [progress, "Preparando os arquivos"]; break;
    case "ready": parts = [hasSize(job) ? formatBytes(job.totalBytes) : null, `Concluído ${formatRelativeTime(job.updatedAt, now)}`]; break;
    case "canceled": parts = [`Cancelado ${formatRelativeTime(job.updatedAt, now)}`]; break;
    default: parts = [progress];
  }
  return parts.filter(Boolean).join(" · ");
}

export const KEEP_MS = { always: Infinity, day: 86_400_000, week: 604_800_000 } as const;

/** Finished jobs last updated before the limit; a time that does not parse is never old. */
export function oldFinishedJobs(jobs: DownloadListItem[], keep: keyof typeof KEEP_MS, now: number): string[] {
  const limit = now - KEEP_MS[keep];
  return jobs.filter((job) => FINISHED.has(job.status) && Date.parse(job.updatedAt) < limit).map((job) => job.id);
}

/** The index a drop asks for among the group without the dragged job, or null for no move. */
export function dropIndex(ids: string[], dragged: string, target: string, after: boolean): number | null {
  const rest = ids.filter((id) => id !== dragged);
  const position = rest.indexOf(target);
  if (position < 0) return null;
  const index = position + (after ? 1 : 0);
  return index === ids.indexOf(dragged) ? null : index;
}
