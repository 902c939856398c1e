// Stand-ins for the library, downloads and settings views until they land: each takes what the root
// hands it and shows only what the root's own behaviour needs (the page error, the search field, the
// access field).
import { useEffect, useRef } from "preact/hooks";
import { ACCESS_ERROR_CODES } from "../errors";
import type { LauncherError } from "../records";
import { THEME_OPTIONS, type ThemeChoice } from "../theme";
import { SegmentedControl } from "../ui/SegmentedControl";

export function LibraryView(props: {
  title: string;
  pageError: LauncherError | null;
  onConnectAccess: () => void;
  onRetry: () => void;
  searchField: { current: HTMLInputElement | null };
  findKey: string;
}) {
  return (
    <section class="library-content">
      <h1 class="visually-hidden">{props.title}</h1>
      {props.pageError && (
        <div class="notice alert-notice" role="alert">
          <span>{props.pageError.message}</span>
          {ACCESS_ERROR_CODES.has(props.pageError.code) ? (
            <button type="button" onClick={props.onConnectAccess}>Conectar acesso</button>
          ) : (
            <button type="button" onClick={props.onRetry}>Tentar novamente</button>
          )}
        </div>
      )}
      <input ref={props.searchField} class="search-field" type="search" aria-label="Buscar jogos"
        aria-keyshortcuts={props.findKey} placeholder="Buscar jogos" />
    </section>
  );
}

export function DownloadsView() {
  return <section class="library-content utility-content" />;
}

export function SettingsView(props: {
  section: string;
  focusAccess: boolean;
  theme: ThemeChoice;
  onTheme: (choice: ThemeChoice) => void;
}) {
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (props.focusAccess) field.current?.focus();
  }, [props.focusAccess, props.section]);
  return (
    <section class="library-content utility-content settings-view">
      {props.section === "general" && (
        <SegmentedControl label="Tema" value={props.theme} options={THEME_OPTIONS} onChange={props.onTheme} />
      )}
      {props.section === "access" && (
        <label>
          Credencial de acesso
          <input ref={field} type="password" maxLength={128} autoComplete="off" />
        </label>
      )}
    </section>
  );
}
