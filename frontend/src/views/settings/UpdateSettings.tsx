import { useEffect, useRef, useState } from "preact/hooks";
import { commandClient } from "../../commands";
import { normalizeError } from "../../errors";
import { formatBytes } from "../../formats";
import type { UpdatePhase, UpdateState } from "../../records";
import { Icon } from "../../ui/Icon";
import { refusedWhile } from "../../ui/pageFocus";
import { useBusy, useGeneration, useSectionLoad } from "./sectionRequests";

const POLL_MS = 500;
const POLLED: ReadonlySet<UpdatePhase> = new Set(["checking", "downloading", "verifying", "installing"]);
const CLOSING: ReadonlySet<UpdatePhase> = new Set(["installing", "restartRequired"]);
const CANCELLABLE: ReadonlySet<UpdatePhase> = new Set(["checking", "downloading", "verifying"]);
const PHASE_TEXTS: Partial<Record<UpdatePhase, string>> = {
  checking: "Verificando atualizações…",
  downloading: "Baixando atualização…",
  verifying: "Verificando assinatura…",
  ready: "Atualização verificada e pronta para instalar.",
  installing: "Encerrando operações e instalando…",
  restartRequired: "É necessário reabrir o Launcher.",
};
const UP_TO_DATE = "Você está na versão mais recente.";

/** The application's self-update: the section asks, shows and polls; the native side does the work. */
export function UpdateSettings() {
  const [state, setState] = useState<UpdateState | null>(null);
  const [localError, setLocalError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const { loading, reload } = useSectionLoad(commandClient.getUpdateState, setState, setLocalError);
  const { busy, enter, leave } = useBusy();
  const actions = useGeneration();
  const tickOpen = useRef(false);

  // A new timer for every phase: the first tick comes one period after the phase was entered.
  const phase = state?.phase;
  useEffect(() => {
    if (!phase || !POLLED.has(phase)) return;
    const timer = window.setInterval(async () => {
      if (tickOpen.current) return;
      tickOpen.current = true;
      const current = actions.keep();
      try {
        const answer = await commandClient.getUpdateState();
        if (current()) setState(answer);
      } catch (failure) {
        if (current()) setLocalError(normalizeError(failure).message);
      } finally {
        tickOpen.current = false;
      }
    }, POLL_MS);
    return () => window.clearInterval(timer);
  }, [phase]);

  const runUpdateAction = async (command: () => Promise<UpdateState | null>, expected?: UpdatePhase, force = false) => {
    if (!enter(force)) return;
    const current = actions.next();
    setLocalError(null);
    setInfo(null);
    if (expected) setState((shown) => shown && { ...shown, phase: expected, error: null });
    try {
      const answer = await command();
      if (!current()) return;
      if (answer) setState(answer);
      if (expected === "checking" && answer?.phase === "idle") setInfo(UP_TO_DATE);
    } catch (failure) {
      if (!current()) return;
      const first = normalizeError(failure).message;
      setLocalError(first);
      try {
        const answer = await commandClient.getUpdateState();
        if (current()) setState(answer);
      } catch (second) {
        if (current()) setLocalError(`${first} ${normalizeError(second).message}`);
      }
    } finally {
      // A superseded action leaves busy to the one that superseded it.
      if (current()) leave();
    }
  };

  const shownError = localError ?? state?.error?.message ?? null;
  return (
    <section class="update-settings">
      <header class="settings-section-heading">
        <h3>Atualizações</h3>
        <p>Mantenha seu Launcher atualizado.</p>
      </header>
      {loading && <p class="setting-help" role="status">Carregando atualizações…</p>}
      {!loading && !state && (
        <button type="button" class="secondary-button" onClick={reload}>
          Carregar estado
        </button>
      )}
      {state && (
        <div class="settings-card">
          <div class="settings-row update-summary">
            <div class="update-version">
              <strong>Launcher</strong>
              <span>{`Versão ${state.currentVersion}`}</span>
            </div>
            <UpdateButtons state={state} busy={busy} loading={loading} run={runUpdateAction} />
          </div>
          <UpdateDetails state={state} info={info} />
        </div>
      )}
      {shownError && <p class="error-notice" role="alert">{shownError}</p>}
    </section>
  );
}

type Run = (command: () => Promise<UpdateState | null>, expected?: UpdatePhase, force?: boolean) => Promise<void>;

function UpdateButtons({ state, busy, loading, run }: { state: UpdateState; busy: boolean; loading: boolean; run: Run }) {
  const { phase } = state;
  const closing = CLOSING.has(phase);
  const downloadable = !closing && state.release !== null && (phase === "available" || phase === "failed");
  return (
    <div class="action-row">
      {!closing && (
        <button
          type="button"
          class="secondary-button"
          disabled={!state.configured}
          {...refusedWhile(loading || busy || POLLED.has(phase), () => void run(commandClient.checkUpdate, "checking"))}
        >
          <Icon name="refresh" />
          Verificar atualização
        </button>
      )}
      {downloadable && (
        <button type="button" class="primary-button" {...refusedWhile(busy, () => void run(commandClient.downloadUpdate, "downloading"))}>
          <Icon name="download" />
          {phase === "failed" ? "Baixar novamente" : "Baixar atualização"}
        </button>
      )}
      {CANCELLABLE.has(phase) && (
        <button type="button" class="secondary-button" onClick={() => void run(commandClient.cancelUpdate, undefined, true)}>
          Cancelar
        </button>
      )}
      {phase === "ready" && (
        <button type="button" class="primary-button" {...refusedWhile(busy, () => void run(commandClient.installUpdate, "installing"))}>
          Instalar e reiniciar
        </button>
      )}
      {phase === "restartRequired" && (
        <button type="button" class="primary-button" {...refusedWhile(busy, () => void run(commandClient.closeApp))}>
          Fechar Launcher
        </button>
      )}
    </div>
  );
}

function UpdateDetails({ state, info }: { state: UpdateState; info: string | null }) {
  const phaseText = PHASE_TEXTS[state.phase];
  if (state.configured && !state.release && !phaseText && !info) return null;
  const { downloadedBytes, totalBytes } = state;
  const sized = totalBytes !== null && totalBytes !== 0;
  return (
    <div class="settings-row update-details">
      {!state.configured && <p class="update-status">Canal de atualização ainda não configurado.</p>}
      {phaseText && <p class="update-status" role="status">{phaseText}</p>}
      {info && <p class="update-status" role="status">{info}</p>}
      {state.phase === "downloading" && (
        <div class="update-progress">
          {sized
            ? <progress aria-label="Download da atualização" value={downloadedBytes} max={totalBytes} />
            : <progress aria-label="Download da atualização" />}
          <span class="download-metrics">
            {formatBytes(downloadedBytes) + (totalBytes !== null ? ` de ${formatBytes(totalBytes)}` : "")}
          </span>
        </div>
      )}
      {state.release && (
        <div class="update-release">
          <strong>{`Novidades do Launcher ${state.release.version}`}</strong>
          {state.release.notes && <p class="update-notes">{state.release.notes}</p>}
        </div>
      )}
      {state.phase === "ready" && (
        <p class="update-explanation">
          Ao instalar, o Launcher encerra os jogos e guarda o progresso dos downloads antes de reiniciar. Seus jogos,
          favoritos e saves permanecem neste computador.
        </p>
      )}
    </div>
  );
}
