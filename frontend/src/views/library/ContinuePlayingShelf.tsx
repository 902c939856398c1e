import { formatRelativeTime } from "../../formats";
import type { CatalogEntry } from "../../records";
import { Icon } from "../../ui/Icon";
import { CoverArt } from "./CoverArt";

interface Props {
  entries: CatalogEntry[];
  consoleName: (slug: string) => string;
  onOpen: (entry: CatalogEntry, trigger: HTMLElement) => void;
  onShowInstalled: () => void;
}

export function ContinuePlayingShelf(props: Props) {
  return (
    <section class="shelf" aria-labelledby="shelf-title">
      <div class="shelf-heading">
        <h2 id="shelf-title">Continuar jogando</h2>
        <button type="button" class="text-button" onClick={props.onShowInstalled}>Ver instalados</button>
      </div>
      <div class="shelf-tiles">
        {props.entries.map((entry) => {
          const played = `Jogado ${formatRelativeTime(entry.lastPlayedAt!)}`;
          return (
            <button type="button" key={entry.id} class="shelf-tile" title={`${entry.name} · ${props.consoleName(entry.consoleSlug)}`}
              aria-label={`${entry.name}, ${played.toLowerCase()}`} onClick={(event) => props.onOpen(entry, event.currentTarget)}>
              <span class="shelf-art"><CoverArt name={entry.name} consoleSlug={entry.consoleSlug} coverUrl={entry.coverUrl} bare /></span>
              <span class="shelf-text">
                <span class="game-name">{entry.name}</span>
                <span class="game-meta">{played}</span>
              </span>
              <span class="play-mark" aria-hidden="true"><Icon name="play" /></span>
            </button>
          );
        })}
      </div>
    </section>
  );
}
