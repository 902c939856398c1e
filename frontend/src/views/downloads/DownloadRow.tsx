import { memo } from "../../ui/memo";
import { useState } from "preact/hooks";
import { ACTIVE, FINISHED, STATUS_LABELS, hasSize, jobMetrics } from "../../downloads/queue";
import type { DownloadListItem } from "../../records";
import { Icon, type IconName } from "../../ui/Icon";
import { refusedWhile } from "../../ui/pageFocus";

export type RowAction = "first" | "toggle" | "refresh" | "again" | "cancel" | "remove" | "up" | "down";

export interface RowHandlers {
  onAction: (job: DownloadListItem, action: RowAction) => void;
  onOpen: (gameId: string) => void;
  onDragStart: (event: DragEvent, job: DownloadListItem) => void;
  onDragOver: (event: DragEvent, job: DownloadListItem) => void;
  onDrop: (event: DragEvent, job: DownloadListItem) => void;
  onDragEnd: () => void;
}

interface Props {
  job: DownloadListItem;
  consoleName: string;
  compact: boolean;
  busy: boolean;
  working: boolean;
  /** Only in "Em andamento": the job's index and the group's size (primitives, so the memo holds). */
  orderIndex: number | null;
  orderSize: number;
  rank: number | undefined;
  draggable: boolean;
  dragging: boolean;
  drop: "before" | "after" | null;
  handlers: RowHandlers;
}

/** A row's buttons are refused while any action of the screen runs: announced as disabled, they keep the focus. */
function LabelledButton(props: { icon: IconName; label: string; name?: string; busy?: boolean; onClick: () => void }) {
  return (
    <button type="button" class="secondary-button compact" title={props.label} aria-label={props.name}
      {...refusedWhile(Boolean(props.busy), props.onClick)}>
      <Icon name={props.icon} />
      <span class="action-label">{props.label}</span>
    </button>
  );
}

function IconButton(props: { icon: IconName; label: string; title?: string; busy: boolean; onClick: () => void }) {
  return (
    <button type="button" class="icon-button row-icon" aria-label={props.label} title={props.title ?? props.label}
      {...refusedWhile(props.busy, props.onClick)}>
      <Icon name={props.icon} />
    </button>
  );
}

function Cover({ job }: { job: DownloadListItem }) {
  const [failed, setFailed] = useState(false);
  return job.coverUrl && !failed
    ? <img src={job.coverUrl} alt="" loading="lazy" onError={() => setFailed(true)} />
    : <span>{job.consoleSlug.slice(0, 4).toUpperCase()}</span>;
}

export const DownloadRow = memo(function DownloadRow(props: Props) {
  const { job, busy, orderIndex, handlers } = props;
  const status = job.status;
  const act = (action: RowAction) => () => handlers.onAction(job, action);
  const open = () => handlers.onOpen(job.gameId);
  const classes = ["download-row", status, props.compact && "compact", job.error && "has-error", orderIndex !== null && "ordered",
    props.dragging && "dragging", props.drop && `drop-${props.drop}`].filter(Boolean).join(" ");
  const unfinished = !FINISHED.has(status);
  const percent = hasSize(job) ? Math.min(100, (job.downloadedBytes * 100) / job.totalBytes!) : undefined;
  return (
    <article class={classes} data-download-row={job.id} draggable={props.draggable}
      onDragStart={(event) => handlers.onDragStart(event, job)} onDragOver={(event) => handlers.onDragOver(event, job)}
      onDrop={(event) => handlers.onDrop(event, job)} onDragEnd={handlers.onDragEnd}>
      {orderIndex !== null && (
        <div class="download-order" title="Arraste para mudar a ordem">
          <button type="button" class="icon-button" aria-label="Subir na fila" data-move="up" disabled={orderIndex === 0}
            {...refusedWhile(busy, act("up"))}>
            <Icon name="up" />
          </button>
          <Icon name="grip" />
          <button type="button" class="icon-button" aria-label="Descer na fila" data-move="down" disabled={orderIndex === props.orderSize - 1}
            {...refusedWhile(busy, act("down"))}>
            <Icon name="down" />
          </button>
        </div>
      )}
      <button type="button" class="download-cover" tabIndex={-1} aria-hidden="true" onClick={open}><Cover job={job} /></button>
      <div class="download-body">
        <div class="download-head">
          <div class="download-title">
            <button type="button" class="download-name" onClick={open}>{job.name}</button>
            <span class={`download-chip ${status}`}>{STATUS_LABELS[status]}</span>
          </div>
          {!props.compact && <span class="download-console">{props.consoleName}</span>}
        </div>
        {unfinished && (percent === undefined
          ? <progress key="indeterminate" aria-label={`Progresso de ${job.name}`} max={100} />
          : <progress key="sized" aria-label={`Progresso de ${job.name}`} max={100} value={percent} />)}
        <p class="download-metrics">{jobMetrics(job, props.rank)}</p>
        {job.error && <p class="download-error" role="alert">{job.error.message}</p>}
        {props.working && <p class="download-working" role="status">Concluindo ação…</p>}
      </div>
      <div class="download-actions">
        {(status === "queued" || status === "paused" || status === "error") && (
          <IconButton icon="top" label="Baixar primeiro" busy={busy} onClick={act("first")} />
        )}
        {/* Pause and resume are one button, so the focus stays on it as it turns from one into the other. */}
        {unfinished && (ACTIVE.has(status)
          ? <LabelledButton icon="pause" label="Pausar" name="Pausar download" busy={busy} onClick={act("toggle")} />
          : <LabelledButton icon="play" label={status === "error" ? "Tentar de novo" : "Retomar"} name="Retomar download" busy={busy}
            onClick={act("toggle")} />)}
        {status === "error" && <LabelledButton icon="refresh" label="Atualizar origem" busy={busy} onClick={act("refresh")} />}
        {status === "ready" && <LabelledButton icon="play" label="Abrir jogo" onClick={open} />}
        {status === "canceled" && <LabelledButton icon="download" label="Baixar de novo" busy={busy} onClick={act("again")} />}
        {unfinished && <IconButton icon="close" label="Cancelar download" busy={busy} onClick={act("cancel")} />}
        {!unfinished && (
          <IconButton icon="trash" label="Remover da lista" title="Remover da lista (o jogo instalado continua)" busy={busy} onClick={act("remove")} />
        )}
      </div>
    </article>
  );
});
