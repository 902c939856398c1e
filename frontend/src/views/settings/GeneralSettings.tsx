import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { commandClient } from "../../commands";
import { normalizeError } from "../../errors";
import type { DownloadList } from "../../records";
import { THEME_OPTIONS, type ThemeChoice } from "../../theme";
import { SegmentedControl, type SegmentOption } from "../../ui/SegmentedControl";
import { useBusy } from "./sectionRequests";

const CONCURRENCY_OPTIONS: SegmentOption<number>[] = [1, 2, 3, 4, 5].map((value) => ({
  value,
  label: String(value),
  description: `${value} ${value === 1 ? "download" : "downloads"}`,
}));
/** Shown, disabled, until the download list has loaded. */
const CONCURRENCY_BEFORE_SNAPSHOT = 2;

export function SettingsRow(props: { title: string; help: string; children: ComponentChildren }) {
  return (
    <div class="settings-row">
      <div>
        <strong>{props.title}</strong>
        <p class="setting-help">{props.help}</p>
      </div>
      {props.children}
    </div>
  );
}

export function ResultLines(props: { error: string | null; result: string | null }) {
  return (
    <>
      {props.error && <p class="error-notice" role="alert">{props.error}</p>}
      {props.result && <p class="settings-result" role="status">{props.result}</p>}
    </>
  );
}

export function GeneralSettings(props: {
  snapshot: DownloadList | null;
  refresh: () => Promise<void>;
  theme: ThemeChoice;
  onTheme: (choice: ThemeChoice) => void;
  /** Mount point of the shortcut table ("Atalhos"). */
  children?: ComponentChildren;
}) {
  const { busy, enter, leave } = useBusy();
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);

  const setConcurrency = async (value: number) => {
    if (!enter()) return;
    setError(null);
    setResult(null);
    try {
      await commandClient.setDownloadConcurrency(value);
      await props.refresh();
      setResult("Preferência salva.");
    } catch (failure) {
      setError(normalizeError(failure).message);
    } finally {
      leave();
    }
  };

  return (
    <div class="general-settings">
      <section class="settings-group">
        <h3>Aparência</h3>
        <div class="settings-card">
          <SettingsRow title="Tema" help="Acompanhe o sistema ou fixe o claro ou o escuro.">
            <SegmentedControl label="Tema" value={props.theme} options={THEME_OPTIONS} onChange={props.onTheme} />
          </SettingsRow>
        </div>
      </section>
      <section class="settings-group">
        <h3>Downloads</h3>
        <div class="settings-card">
          <SettingsRow title="Downloads simultâneos" help="Quantos jogos baixam ao mesmo tempo. Os outros esperam na fila.">
            <SegmentedControl
              label="Downloads simultâneos"
              class="numeric"
              value={props.snapshot?.concurrency ?? CONCURRENCY_BEFORE_SNAPSHOT}
              options={CONCURRENCY_OPTIONS}
              disabled={!props.snapshot}
              busy={busy}
              onChange={(value) => void setConcurrency(value)}
            />
          </SettingsRow>
        </div>
        <ResultLines error={error} result={result} />
      </section>
      {props.children}
    </div>
  );
}
