// The download queue screen. It renders the shared snapshot only and refreshes it after each action.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { commandClient } from "../../commands";
import {
  ACTIVE, countedText, dropIndex, groupJobs, oldFinishedJobs, queueRanks, summarize, type Group,
} from "../../downloads/queue";
import { normalizeError } from "../../errors";
import { consoleName } from "../../library/query";
import { loadDownloadPreferences, saveDownloadPreferences, type DownloadPreferences } from "../../preferences";
import type { ConsoleSummary, DownloadList, DownloadListItem } from "../../records";
import { consoleWarn, pageStore } from "../../storage";
import { Icon } from "../../ui/Icon";
import { refusedWhile, useFocusFallback } from "../../ui/pageFocus";
import { DownloadListSkeleton, StatusText } from "../../ui/placeholders";
import { SegmentedControl } from "../../ui/SegmentedControl";
import { TabPanel, TabStrip, type TabItem } from "../../ui/TabStrip";
import { DownloadRow, type RowAction, type RowHandlers } from "./DownloadRow";

interface Props {
  snapshot: DownloadList | null;
  refresh: () => Promise<void>;
  onOpen: (gameId: string) => void;
  consoles: ConsoleSummary[];
}

type Filter = DownloadPreferences["filter"];
interface FocusTarget { id: string; position: number; selector: string | null; deadline: number | null }
interface ActionOptions { job?: DownloadListItem; result?: string; selector?: string }

const FOCUS_DEADLINE_MS = 3000;
const CONCURRENCY = [1, 2, 3, 4, 5].map((value) => ({ value, label: String(value), description: countedText(value, "download", "downloads") }));
const KEEP_OPTIONS = [
  { value: "always" as const, label: "Sempre" }, { value: "day" as const, label: "1 dia" }, { value: "week" as const, label: "7 dias" },
];
const VIEW_OPTIONS = [
  { value: "detailed" as const, label: "Detalhada", icon: "viewCards" as const },
  { value: "compact" as const, label: "Compacta", icon: "viewList" as const },
];

const rowIds = () => Array.from(document.querySelectorAll<HTMLElement>("[data-download-row]"), (row) => row.dataset.downloadRow!);
const firstEnabled = (root: Element, selector: string) =>
  Array.from(root.querySelectorAll<HTMLButtonElement>(selector)).find((button) => !button.disabled) ?? null;

export function DownloadsView(props: Props) {
  const { snapshot } = props;
  const [preferences, setPreferences] = useState(() => loadDownloadPreferences(pageStore(), consoleWarn));
  const [actionKey, setActionKey] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [optionsOpen, setOptionsOpen] = useState(false);
  const [drag, setDrag] = useState<{ id: string; target: string | null; after: boolean } | null>(null);
  const running = useRef(false);
  const focusTarget = useRef<FocusTarget | null>(null);
  const cleanAllowed = useRef(true);
  const view = useRef<HTMLElement>(null);

  const jobs = snapshot?.jobs ?? [];
  const groups = useMemo(() => groupJobs(jobs), [snapshot]);
  const active = groups[0]!;
  const ranks = useMemo(() => queueRanks(active.jobs), [groups]);
  const summary = useMemo(() => summarize(active.jobs), [groups]);

  const updatePreferences = (change: Partial<DownloadPreferences>) => {
    const next = { ...preferences, ...change };
    setPreferences(next);
    saveDownloadPreferences(pageStore(), next, consoleWarn);
  };

  /**
   * Where a row action's focus goes when its control goes away (the row moved to another group, left the list,
   * or its button turned disabled): the job's row, else the row now at its place, then the page's rule.
   */
  const restoreFocus = (): HTMLElement | null => {
    const target = focusTarget.current;
    focusTarget.current = null;
    if (!target || (target.deadline !== null && performance.now() > target.deadline)) return null;
    const rows = Array.from(document.querySelectorAll<HTMLElement>("[data-download-row]"));
    const row = rows.find((item) => item.dataset.downloadRow === target.id) ?? rows[Math.min(target.position, rows.length - 1)];
    const choice = row && ((target.selector && firstEnabled(row, target.selector)) || firstEnabled(row, ".download-order button")
      || firstEnabled(row, ".download-actions button"));
    return choice ?? document.querySelector<HTMLElement>(".downloads-filters [aria-selected='true']");
  };
  useFocusFallback(view, restoreFocus);

  const runDownloadAction = async (key: string, work: () => Promise<void>, options: ActionOptions = {}): Promise<boolean> => {
    if (running.current) return false;
    running.current = true;
    setActionKey(key);
    setError(null);
    setResult(null);
    // An action's own target replaces an earlier one's.
    focusTarget.current = options.job
      ? { id: options.job.id, position: Math.max(0, rowIds().indexOf(options.job.id)), selector: options.selector ?? null, deadline: null }
      : null;
    let succeeded = false;
    try {
      await work();
      await props.refresh();
      if (options.result) setResult(options.result);
      succeeded = true;
    } catch (failure) {
      setError(normalizeError(failure).message);
    } finally {
      running.current = false;
      if (focusTarget.current) focusTarget.current.deadline = performance.now() + FOCUS_DEADLINE_MS;
      setActionKey(null);
    }
    return succeeded;
  };

  // Retention: finished jobs older than the kept time leave the list while the screen is open.
  useEffect(() => {
    if (!snapshot || preferences.keep === "always" || !cleanAllowed.current || running.current) return;
    const old = oldFinishedJobs(snapshot.jobs, preferences.keep, Date.now());
    if (old.length === 0) return;
    cleanAllowed.current = false;
    const text = `${countedText(old.length, "download antigo saiu", "downloads antigos saíram")} da lista.`;
    void runDownloadAction("clean", async () => void (await commandClient.removeDownloads(old)), { result: text }).then((done) => {
      if (done) cleanAllowed.current = true;
    });
  }, [snapshot, preferences.keep]);

  const runRowAction = (job: DownloadListItem, action: RowAction) => {
    const index = active.jobs.findIndex((item) => item.id === job.id);
    const works: Record<RowAction, () => Promise<unknown>> = {
      first: () => commandClient.prioritizeDownload(job.id),
      toggle: () => (ACTIVE.has(job.status) ? commandClient.pauseDownload(job.id) : commandClient.resumeDownload(job.id)),
      refresh: () => commandClient.refreshDownload(job.id),
      again: async () => {
        await commandClient.enqueueDownload(job.gameId);
        await commandClient.removeDownloads([job.id]);
      },
      cancel: () => commandClient.cancelDownload(job.id),
      remove: () => commandClient.removeDownloads([job.id]),
      up: () => commandClient.moveDownload(job.id, Math.max(0, index - 1)),
      down: () => commandClient.moveDownload(job.id, index + 1),
    };
    const selector = action === "up" || action === "down" ? `[data-move="${action}"]` : undefined;
    void runDownloadAction(job.id, async () => void (await works[action]()), { job, selector });
  };

  const runEach = (targets: DownloadListItem[], command: (id: string) => Promise<unknown>, text: string) =>
    void runDownloadAction("all", async () => {
      for (const job of targets) await command(job.id);
    }, { result: text });

  // Rows are memoized on their job: the handlers keep one identity and read the latest state through a ref.
  const latest = useRef({ runRowAction, drag, activeIds: [] as string[], onOpen: props.onOpen, runDownloadAction });
  latest.current = { runRowAction, drag, activeIds: active.jobs.map((job) => job.id), onOpen: props.onOpen, runDownloadAction };
  const handlers = useMemo<RowHandlers>(() => ({
    onAction: (job, action) => latest.current.runRowAction(job, action),
    onOpen: (gameId) => latest.current.onOpen(gameId),
    onDragStart: (event, job) => {
      event.dataTransfer?.setData("text/plain", job.id);
      if (event.dataTransfer) event.dataTransfer.effectAllowed = "move";
      setDrag({ id: job.id, target: null, after: false });
    },
    onDragOver: (event, job) => {
      const current = latest.current.drag;
      if (!current || job.id === current.id) return;
      event.preventDefault();
      const box = (event.currentTarget as HTMLElement).getBoundingClientRect();
      const after = event.clientY > box.top + box.height / 2;
      if (current.target !== job.id || current.after !== after) setDrag({ ...current, target: job.id, after });
    },
    onDrop: (event, job) => {
      event.preventDefault();
      const current = latest.current.drag;
      setDrag(null);
      if (!current) return;
      const index = dropIndex(latest.current.activeIds, current.id, job.id, current.after);
      if (index === null) return;
      const dragged = { id: current.id } as DownloadListItem;
      void latest.current.runDownloadAction(current.id, async () => void (await commandClient.moveDownload(current.id, index)), { job: dragged });
    },
    onDragEnd: () => setDrag(null),
  }), []);

  const busy = actionKey !== null;
  const counts: Record<Filter, number> = { all: jobs.length, active: active.jobs.length, ready: groups[1]!.jobs.length, canceled: groups[2]!.jobs.length };
  const tabs: TabItem<Filter>[] = [
    { id: "all", label: "Todos", icon: "grid", count: counts.all },
    { id: "active", label: "Em andamento", icon: "download", count: counts.active },
    { id: "ready", label: "Concluídos", icon: "check", count: counts.ready },
    { id: "canceled", label: "Cancelados", icon: "close", count: counts.canceled },
  ];
  // A progress event changes no count: the toolbar is drawn again only when one changes.
  const toolbar = useMemo(() => (
    <div class="downloads-toolbar">
      <TabStrip label="Filtrar downloads" class="downloads-filters" idPrefix="downloads-filter-" panelId="downloads-groups"
        items={tabs} current={preferences.filter} onChange={(filter) => updatePreferences({ filter })} />
      <button type="button" class="secondary-button" aria-expanded={optionsOpen} aria-controls="downloads-options"
        onClick={() => setOptionsOpen(!optionsOpen)}>
        <Icon name="settings" /><span>Opções</span>
      </button>
    </div>
  ), [counts.all, counts.active, counts.ready, counts.canceled, preferences, optionsOpen]);
  const shownGroups = groups.filter((group) => (preferences.filter === "all" ? group.jobs.length > 0 : group.id === preferences.filter));

  const renderGroup = (group: Group) => {
    const ordered = group.id === "active";
    const canDrag = ordered && group.jobs.length >= 2 && !busy;
    return (
      <section class="download-group" key={group.id} aria-labelledby={`download-group-${group.id}`}>
        <div class="download-group-heading">
          <h2 id={`download-group-${group.id}`}>{group.title} <span class="group-count">{group.jobs.length}</span></h2>
          {!ordered && group.jobs.length > 0 && (
            <button type="button" class="text-button" {...refusedWhile(busy, () => {
              const text = `${countedText(group.jobs.length, "download saiu", "downloads saíram")} da lista.`;
              void runDownloadAction("all", async () => void (await commandClient.clearDownloads([group.id as "ready" | "canceled"])), { result: text });
            })}>
              <Icon name="trash" />
              {`Limpar ${group.title.toLowerCase()}`}
            </button>
          )}
        </div>
        {group.jobs.length === 0 ? <p class="group-empty">{group.empty}</p> : (
          <div class={preferences.view === "compact" ? "download-list compact" : "download-list"} data-nav-rows>
            {group.jobs.map((job, index) => (
              <DownloadRow key={job.id} job={job} consoleName={consoleName(props.consoles, job.consoleSlug)} compact={preferences.view === "compact"}
                busy={busy} working={actionKey === job.id} orderIndex={ordered ? index : null} orderSize={group.jobs.length} rank={ranks.get(job.id)}
                draggable={canDrag} dragging={drag?.id === job.id} drop={drag?.target === job.id ? (drag.after ? "after" : "before") : null}
                handlers={handlers} />
            ))}
          </div>
        )}
      </section>
    );
  };

  return (
    <section ref={view} class="library-content utility-content downloads-view">
      <header class="library-heading">
        <div>
          <h1>Downloads</h1>
          <p class="heading-description">Acompanhe seus jogos enquanto continua explorando.</p>
        </div>
        <Icon name="download" />
      </header>
      {error && <p class="error-notice" role="alert">{error}</p>}
      {!snapshot ? (
        <>
          <StatusText text="Carregando a fila…" />
          <DownloadListSkeleton count={3} />
        </>
      ) : jobs.length === 0 ? (
        <div class="empty-state">
          <Icon name="download" />
          <h2>Sua fila está livre</h2>
          <p>Abra um jogo na biblioteca para consultar a instalação.</p>
        </div>
      ) : (
        <>
          {active.jobs.length > 0 && (
            <section class="downloads-summary settings-card" aria-label="Resumo da fila">
              <div class="summary-text">
                <h2>{summary.title}</h2>
                {summary.detail && <p>{summary.detail}</p>}
              </div>
              {summary.total > 0 && <progress aria-label="Progresso de toda a fila" max={summary.total} value={summary.downloaded} />}
              <div class="summary-actions">
                {summary.canPause && (
                  <button type="button" class="secondary-button"
                    {...refusedWhile(busy, () => runEach(active.jobs.filter((job) => ACTIVE.has(job.status)), commandClient.pauseDownload, "Downloads pausados."))}>
                    <Icon name="pause" /><span>Pausar tudo</span>
                  </button>
                )}
                {summary.canResume && (
                  <button type="button" class="secondary-button"
                    {...refusedWhile(busy, () => runEach(active.jobs.filter((job) => job.status === "paused"), commandClient.resumeDownload, "Downloads retomados."))}>
                    <Icon name="play" /><span>Retomar tudo</span>
                  </button>
                )}
              </div>
            </section>
          )}
          {toolbar}
          {optionsOpen && (
            <section id="downloads-options" class="settings-card downloads-options" aria-label="Opções da lista">
              <div class="settings-row">
                <div><h3>Visualização</h3><p class="setting-help">Detalhada mostra console e datas; compacta cabe mais jogos na tela.</p></div>
                <SegmentedControl label="Visualização" value={preferences.view} options={VIEW_OPTIONS} onChange={(view) => updatePreferences({ view })} />
              </div>
              <div class="settings-row">
                <div><h3>Manter encerrados na lista</h3><p class="setting-help">Concluídos e cancelados mais antigos que isso saem ao abrir Downloads. O jogo instalado continua.</p></div>
                <SegmentedControl label="Manter encerrados na lista" value={preferences.keep} options={KEEP_OPTIONS} onChange={(keep) => {
                  cleanAllowed.current = true;
                  updatePreferences({ keep });
                }} />
              </div>
              <div class="settings-row">
                <div><h3>Downloads ao mesmo tempo</h3><p class="setting-help">Os outros esperam na fila.</p></div>
                <SegmentedControl label="Downloads ao mesmo tempo" class="numeric" value={snapshot.concurrency} options={CONCURRENCY} busy={busy}
                  onChange={(value) => void runDownloadAction("all", async () => void (await commandClient.setDownloadConcurrency(value)),
                    { result: "Preferência salva." })} />
              </div>
            </section>
          )}
          {result && <p class="settings-result" role="status">{result}</p>}
          <TabPanel id="downloads-groups" labelledBy={`downloads-filter-${preferences.filter}`} class="download-groups">
            {shownGroups.map(renderGroup)}
          </TabPanel>
        </>
      )}
    </section>
  );
}
