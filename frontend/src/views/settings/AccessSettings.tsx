import { useEffect, useRef, useState } from "preact/hooks";
import { commandClient } from "../../commands";
import { normalizeError } from "../../errors";
import type { AccessState } from "../../records";
import { Icon } from "../../ui/Icon";
import { refusedWhile } from "../../ui/pageFocus";
import { ResultLines, SettingsRow } from "./GeneralSettings";
import { useBusy, useSectionLoad } from "./sectionRequests";

function summaryOf(state: AccessState): { ready: boolean; text: string } {
  if (state.credentialSaved) return { ready: true, text: "Acesso salvo neste computador." };
  if (state.requiresCredential) return { ready: false, text: "Nenhuma credencial salva neste computador." };
  return { ready: true, text: "Catálogo local de desenvolvimento." };
}

/**
 * The catalog access credential. The typed text lives only in the field's state: it is never stored or
 * logged, and leaving the section drops it.
 */
export function AccessSettings(props: { focus: boolean; onConnected: () => void }) {
  const [state, setState] = useState<AccessState | null>(null);
  const [credential, setCredential] = useState("");
  const [shown, setShown] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const { loading, reload } = useSectionLoad(commandClient.getAccessState, setState, setError);
  const { busy, enter, leave } = useBusy();
  const field = useRef<HTMLInputElement>(null);

  const loaded = state !== null;
  useEffect(() => {
    if (props.focus && loaded) field.current?.focus();
  }, [props.focus, loaded]);

  const change = async (send: () => Promise<AccessState>, done: string, connected: boolean) => {
    if (!enter()) return;
    setError(null);
    setResult(null);
    try {
      setState(await send());
      setCredential("");
      setShown(false);
      setResult(done);
      if (connected) props.onConnected();
    } catch (failure) {
      setError(normalizeError(failure).message);
    } finally {
      leave();
    }
  };

  const token = credential.trim();
  const connect = () => {
    if (token) void change(() => commandClient.connectAccess(token), "Credencial verificada e salva.", true);
  };
  const disconnect = () =>
    void change(commandClient.disconnectAccess,
      "Acesso removido deste computador. Seus jogos e saves foram preservados.", false);

  const summary = state && summaryOf(state);
  return (
    <section class="access-settings">
      <header class="settings-section-heading">
        <h3>Acesso ao catálogo</h3>
        <p>Conecte este computador à sua biblioteca compartilhada.</p>
      </header>
      {loading && <p class="setting-help" role="status">Verificando acesso salvo…</p>}
      {error && (
        <div class="error-notice" role="alert">
          <span>{error}</span>
          {!state && (
            <button type="button" class="secondary-button" {...refusedWhile(loading, reload)}>
              Verificar acesso salvo
            </button>
          )}
        </div>
      )}
      {state && summary && (
        <div class="settings-card">
          <div class="settings-row access-summary">
            <span class={`status-dot ${summary.ready ? "ready" : "missing"}`} aria-hidden="true" />
            <div>
              <p class="access-status">{summary.text}</p>
              <p class="access-endpoint">{state.apiUrl}</p>
            </div>
          </div>
          <form
            class="settings-row access-form"
            onSubmit={(event) => {
              event.preventDefault();
              connect();
            }}
          >
            <label for="access-credential">Credencial de acesso</label>
            <span class="inline-field secret-field">
              <input
                ref={field}
                id="access-credential"
                // The typings accept "text" and "password" only as separate literals, not as one union.
                type={(shown ? "text" : "password") as "text"}
                placeholder="Cole a credencial que você recebeu"
                maxLength={128}
                autoComplete="off"
                autoCapitalize="off"
                autoCorrect="off"
                spellcheck={false}
                // Read-only rather than disabled while busy, so that a submit by Enter keeps the focus in the field.
                readOnly={busy}
                aria-disabled={busy || undefined}
                value={credential}
                onInput={(event) => setCredential(event.currentTarget.value)}
              />
              <button
                type="button"
                class="icon-button secret-toggle"
                aria-label="Mostrar credencial"
                aria-pressed={shown}
                title={shown ? "Ocultar credencial" : "Mostrar credencial"}
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => setShown((value) => !value)}
              >
                <Icon name={shown ? "eye" : "eyeOff"} />
              </button>
            </span>
            {/* A submit while busy is refused by the form's handler. */}
            <button type="submit" class="primary-button" disabled={!token} aria-disabled={busy || undefined}>
              {busy ? "Aguarde…" : state.credentialSaved ? "Substituir credencial" : "Conectar"}
            </button>
            <p class="setting-help">A credencial fica no cofre do sistema.</p>
          </form>
          {state.credentialSaved && (
            <SettingsRow title="Remover acesso deste computador" help="Seus jogos, favoritos e saves continuam neste computador.">
              <button type="button" class="secondary-button" {...refusedWhile(busy, disconnect)}>
                Remover acesso
              </button>
            </SettingsRow>
          )}
        </div>
      )}
      <ResultLines error={null} result={result} />
    </section>
  );
}
