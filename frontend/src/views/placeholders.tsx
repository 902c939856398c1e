// Stand-ins for the library and downloads views until they land: each takes what the root hands it and
// shows only what the root's own behaviour needs (the page error, the search field).
import { ACCESS_ERROR_CODES } from "../errors";
import type { LauncherError } from "../records";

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
