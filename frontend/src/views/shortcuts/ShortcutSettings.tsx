// The "Atalhos" group of the general settings: the user clicks a binding and presses the new key or button.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import {
  ACTION_LABELS, DEFAULT_BINDINGS, bindButton, bindKey, bindingsStore, buttonDisplay, gamepadCapture, keyDisplay, sameBindings,
  type Action, type ButtonAction,
} from "../../bindings";

type Device = "keyboard" | "gamepad";
interface Capture { device: Device; action: Action; button: HTMLButtonElement }
interface Result { text: string; error: boolean }

const ROWS: { label: string; keys: Action[]; button: ButtonAction | null }[] = [
  { label: ACTION_LABELS.accept, keys: ["accept"], button: "accept" },
  { label: ACTION_LABELS.back, keys: ["back"], button: "back" },
  { label: ACTION_LABELS.find, keys: ["find"], button: "find" },
  { label: ACTION_LABELS.fullscreen, keys: ["fullscreen"], button: "fullscreen" },
  { label: "Mover entre itens", keys: ["up", "down", "left", "right"], button: null },
];
const IGNORED_KEYS = new Set(["Shift", "Control", "Alt", "AltGraph", "Meta", "CapsLock", "Fn"]);
const CANCELED = "Troca cancelada.";
const DPAD = new Set([12, 13, 14, 15]);

export function ShortcutSettings() {
  const store = bindingsStore();
  const [bindings, setBindings] = useState(store.current);
  const [capture, setCapture] = useState<Capture | null>(null);
  const [result, setResult] = useState<Result | null>(null);
  useEffect(() => {
    const stop = store.subscribe(setBindings);
    return () => void stop();
  }, []);

  const end = (text: string, error = false) => {
    capture?.button.focus();
    setCapture(null);
    setResult({ text, error });
  };

  // A layout effect: the listeners are in place before the next key or frame can arrive.
  useLayoutEffect(() => {
    if (!capture) return;
    const label = ACTION_LABELS[capture.action];
    const onPointer = (event: PointerEvent) => {
      if (!capture.button.contains(event.target as Node)) end(CANCELED);
    };
    const onKey = (event: KeyboardEvent) => {
      if (capture.device === "gamepad") {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopImmediatePropagation();
          end(CANCELED);
        }
        return;
      }
      // Consumed here, before any other key handler of the page sees it.
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.key === "Escape" && capture.action !== "back") return end(CANCELED);
      if (event.repeat || IGNORED_KEYS.has(event.key)) return;
      if (event.metaKey || event.ctrlKey || event.altKey) return setResult({ text: "Use uma tecla sem Cmd, Ctrl ou Alt.", error: true });
      const outcome = bindKey(store.current, capture.action, event.key);
      if ("error" in outcome) return setResult({ text: outcome.error, error: true });
      store.saveBindings(outcome.bindings);
      const moved = outcome.displaced
        ? ` ${ACTION_LABELS[outcome.displaced]} passou para ${keyDisplay(outcome.bindings.keyboard[outcome.displaced])}.` : "";
      end(`${label}: ${keyDisplay(outcome.bindings.keyboard[capture.action])}.${moved}`);
    };
    const onButton = (button: number) => {
      if (DPAD.has(button)) return end(CANCELED);
      const action = capture.action as ButtonAction;
      const outcome = bindButton(store.current, action, button);
      if ("error" in outcome) return setResult({ text: outcome.error, error: true });
      store.saveBindings(outcome.bindings);
      const other = outcome.displaced;
      const now = other === null ? null : outcome.bindings.gamepad[other];
      const moved = other === null ? "" : ` ${ACTION_LABELS[other]} ${now === null ? "ficou sem botão" : `passou para ${buttonDisplay(now)}`}.`;
      end(`${label} no controle: ${buttonDisplay(button)}.${moved}`);
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointerdown", onPointer, true);
    const unregister = capture.device === "gamepad" ? gamepadCapture.register(onButton) : null;
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerdown", onPointer, true);
      unregister?.();
    };
  }, [capture]);

  const start = (device: Device, action: Action, event: MouseEvent) => {
    if (capture?.device === device && capture.action === action) return end(CANCELED);
    setResult(null);
    setCapture({ device, action, button: event.currentTarget as HTMLButtonElement });
  };
  const capturing = (device: Device, action: Action) => capture?.device === device && capture.action === action;

  const keyButton = (action: Action) => {
    const shown = keyDisplay(bindings.keyboard[action]);
    return (
      <button type="button" key={action} class={capturing("keyboard", action) ? "binding capturing" : "binding"}
        aria-label={`${ACTION_LABELS[action]} no teclado: ${shown}. Trocar`} onClick={(event) => start("keyboard", action, event)}>
        {capturing("keyboard", action) ? "Aperte…" : shown}
      </button>
    );
  };
  const padButton = (action: ButtonAction) => {
    const button = bindings.gamepad[action];
    const shown = button === null ? null : buttonDisplay(button);
    const label = ACTION_LABELS[action];
    return (
      <>
        <button type="button" class={capturing("gamepad", action) ? "binding capturing" : "binding"}
          aria-label={`${label} no controle: ${shown ?? "sem botão"}. Trocar`} onClick={(event) => start("gamepad", action, event)}>
          {capturing("gamepad", action) ? "Aperte…" : shown ?? "Definir"}
        </button>
        {shown !== null && (action === "find" || action === "fullscreen") && (
          <button type="button" class="icon-button binding-clear" aria-label={`Remover o botão de ${label}`} onClick={() => {
            store.saveBindings({ ...store.current, gamepad: { ...store.current.gamepad, [action]: null } });
            setResult({ text: `${label} ficou sem botão no controle.`, error: false });
          }}>×</button>
        )}
      </>
    );
  };

  const status = !capture
    ? "Clique num atalho e aperte a tecla ou o botão novo. Enter e Esc continuam valendo em botões e janelas."
    : capture.device === "keyboard"
      ? `Aperte a nova tecla para ${ACTION_LABELS[capture.action]}. Esc cancela.`
      : `Aperte o novo botão do controle para ${ACTION_LABELS[capture.action]}. Direcional ou Esc cancelam.`;

  return (
    <section class="settings-group shortcut-settings" aria-labelledby="shortcuts-title">
      <div class="settings-group-heading">
        <h3 id="shortcuts-title">Atalhos</h3>
        <button type="button" class="text-button" disabled={sameBindings(bindings, DEFAULT_BINDINGS)} onClick={() => {
          setCapture(null);
          store.saveBindings(DEFAULT_BINDINGS);
          setResult({ text: "Atalhos restaurados.", error: false });
        }}>Restaurar padrões</button>
      </div>
      <div class="settings-card">
        <table class="shortcut-table">
          <thead><tr><th>Ação</th><th>Teclado</th><th>Controle</th></tr></thead>
          <tbody>
            {ROWS.map((row) => (
              <tr key={row.label}>
                <th scope="row">{row.label}</th>
                <td>{row.keys.map(keyButton)}</td>
                <td>{row.button ? padButton(row.button) : "Direcional ou analógico"}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <p class="setting-help">{status}</p>
      </div>
      {result && <p class={result.error ? "error-notice" : "settings-result"} role={result.error ? "alert" : "status"}>{result.text}</p>}
    </section>
  );
}
