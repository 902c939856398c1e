// The game dialog's section "Instalação e execução": what the game state and the download snapshot allow.
import { useEffect, useRef, useState } from "preact/hooks";
import { commandClient } from "../../commands";
import { normalizeError } from "../../errors";
import { STATUS_LABELS } from "../../downloads/queue";
import type { CatalogEntry, DownloadList, GameState, Session } from "../../records";
import { Icon } from "../../ui/Icon";
import { Modal } from "../../ui/Modal";
import { refusedWhile } from "../../ui/pageFocus";

const sessionTime = new Intl.DateTimeFormat("pt-BR", { dateStyle: "short", timeStyle: "short" });

/** Changes whenever the game's jobs or running session change; before the first snapshot it has its own form. */
export function gameStateKey(snapshot: DownloadList | null, gameId: string): string {
  if (!snapshot) return "no-snapshot";
  const statuses = snapshot.jobs.filter((job) => job.gameId === gameId).map((job) => job.status).join(",");
  const running = snapshot.sessions.find((session) => session.gameId === gameId);
  return `${statuses}:${running?.id ?? ""}`;
}

export function historyLine(session: Session): string {
  let line = session.status === "running"
    ? "Jogo em execução."
    : `Última sessão: ${sessionTime.format(Date.parse(session.startedAt))}.`;
  if (session.error) line += ` ${session.error.message}`;
  if (session.exitCode !== null && session.exitCode !== 0) line += ` Encerrado com código ${session.exitCode}.`;
  return line;
}

interface Props {
  entry: CatalogEntry;
  snapshot: DownloadList | null;
  refresh: () => Promise<void>;
  /** Opens the downloads view on the game's job. */
  onShowDownloads: (jobId: string) => void;
  onPrepareEmulator: () => void;
}

export function GameActions(props: Props) {
  const { entry, snapshot } = props;
  const [state, setState] = useState<GameState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [acting, setActing] = useState(false);
  const [loading, setLoading] = useState(true);
  const [confirming, setConfirming] = useState(false);
  const [recheck, setRecheck] = useState(0);
  const busy = useRef(false);
  const key = gameStateKey(snapshot, entry.id);

  useEffect(() => {
    let current = true;
    setLoading(true);
    setError(null);
    commandClient.getGameState(entry.id).then(
      (answer) => current && setState(answer),
      (failure) => {
        if (!current) return;
        setState(null);
        setError(normalizeError(failure).message);
      },
    ).finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [entry.id, key, recheck]);

  /** One action at a time and none while the state loads: the command, then the snapshot, then the state. */
  const runGameAction = async (call: () => Promise<unknown>): Promise<boolean> => {
    if (busy.current || loading) return false;
    busy.current = true;
    setActing(true);
    setError(null);
    try {
      await call();
      await props.refresh();
      setRecheck((count) => count + 1);
      return true;
    } catch (failure) {
      setError(normalizeError(failure).message);
      return false;
    } finally {
      busy.current = false;
      setActing(false);
    }
  };

  const activeJob = snapshot?.jobs.find((job) => job.gameId === entry.id && job.status !== "ready" && job.status !== "canceled");
  const running = snapshot?.sessions.find((session) => session.gameId === entry.id);
  const primaryDisabled = acting || loading;

  return (
    <section class="game-actions" aria-label="Instalação e execução" aria-busy={loading || acting}>
      <h3>Instalação e execução</h3>
      {error && (
        <div class="notice alert-notice" role="alert">
          <span>{error}</span>
          <button type="button" onClick={() => setRecheck((count) => count + 1)}>Verificar novamente</button>
        </div>
      )}
      {!state && !error && <p role="status">Consultando instalação e dependências…</p>}
      {state && (
        <>
          {state.issue && <p class="help-line">{state.issue.message}</p>}
          {activeJob && (
            <button type="button" class="secondary-button" data-primary-action onClick={() => props.onShowDownloads(activeJob.id)}>
              <Icon name="download" />
              <span>{`${STATUS_LABELS[activeJob.status]} · Ver download`}</span>
            </button>
          )}
          {!activeJob && state.canInstall && (
            <button type="button" class="primary-button" data-primary-action
              {...refusedWhile(primaryDisabled, () => void runGameAction(() => commandClient.enqueueDownload(entry.id)))}>
              <Icon name="download" />
              <span>{acting ? "Adicionando à fila…" : "Instalar jogo"}</span>
            </button>
          )}
          {state.installed && (
            <div class="action-row">
              {running ? (
                <button type="button" class="primary-button" data-primary-action
                  {...refusedWhile(primaryDisabled, () => void runGameAction(() => commandClient.stopSession(running.id)))}>
                  <Icon name="stop" /><span>Encerrar jogo</span>
                </button>
              ) : state.preparation?.ready ? (
                <button type="button" class="primary-button" data-primary-action
                  {...refusedWhile(primaryDisabled, () => void runGameAction(() => commandClient.launchGame(entry.id)))}>
                  <Icon name="play" /><span>{acting ? "Abrindo…" : "Jogar"}</span>
                </button>
              ) : (
                <button type="button" class="primary-button" data-primary-action onClick={props.onPrepareEmulator}>
                  <Icon name="settings" /><span>Preparar emulador</span>
                </button>
              )}
              <button type="button" class="text-button" disabled={Boolean(running)} {...refusedWhile(acting || loading, () => setConfirming(true))}>
                Desinstalar
              </button>
            </div>
          )}
          {state.installed && state.preparation && state.preparation.issues.length > 0 && (
            <ul class="issue-list">
              {state.preparation.issues.map((issue, index) => <li key={index}>{issue.message}</li>)}
            </ul>
          )}
          {state.history[0] && <p class="help-line">{historyLine(state.history[0])}</p>}
        </>
      )}
      {confirming && (
        <UninstallConfirmation acting={acting} onClose={() => setConfirming(false)} onConfirm={async () => {
          if (await runGameAction(() => commandClient.uninstallGame(entry.id))) setConfirming(false);
        }} />
      )}
    </section>
  );
}

/** The confirmation over the game dialog before the installed files are removed. */
function UninstallConfirmation(props: { acting: boolean; onClose: () => void; onConfirm: () => void }) {
  return (
    <Modal labelledBy="uninstall-title" describedBy="uninstall-text" class="confirm-dialog" onClose={props.onClose}>
      <h2 id="uninstall-title">Desinstalar este jogo?</h2>
      <p id="uninstall-text">Os arquivos instalados serão removidos. Seus saves e seu histórico serão preservados.</p>
      <div class="dialog-buttons">
        <button type="button" class="secondary-button" {...refusedWhile(props.acting, props.onClose)}>Voltar</button>
        <button type="button" class="primary-button" data-primary-action {...refusedWhile(props.acting, props.onConfirm)}>
          Desinstalar jogo
        </button>
      </div>
    </Modal>
  );
}
