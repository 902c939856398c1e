import { formatShortDate } from "../formats";
import type { CatalogState } from "../records";
import { Icon } from "../ui/Icon";
import { spinWhile } from "../ui/motion";
import { inShell } from "../bridge";

interface Props {
  title: string;
  catalogState: CatalogState | null;
  syncing: boolean;
  onSync: () => void;
  onFullscreen: () => void;
}

export function TopBar(props: Props) {
  const spinning = spinWhile(props.syncing);
  const syncedAt = props.catalogState?.syncedAt;
  return (
    <header class="top-bar" data-focus-region>
      {/* The view's own heading is the page's h1; this title only tells where the user is. */}
      <p class="top-title">{props.title}</p>
      <span class="sync-text">
        {syncedAt ? `Atualizado ${formatShortDate(syncedAt)}` : "Catálogo ainda não sincronizado"}
      </span>
      <button
        type="button"
        class="icon-button"
        aria-label="Atualizar catálogo"
        title="Atualizar catálogo"
        aria-busy={props.syncing}
        onClick={() => {
          if (!props.syncing) props.onSync();
        }}
      >
        <Icon name="refresh" class={spinning ? "spinning" : undefined} />
      </button>
      {inShell && (
        <button type="button" class="icon-button" aria-label="Alternar tela cheia" title="Tela cheia (F11)" onClick={props.onFullscreen}>
          <Icon name="fullscreen" />
        </button>
      )}
    </header>
  );
}
