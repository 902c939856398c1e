// A game of the results: a card in the grids, a row in the list. Both open the game dialog and carry the
// favourite button.
import { memo } from "../../ui/memo";
import { formatBytes, formatRelativeTime } from "../../formats";
import type { LibraryScreen } from "../../preferences";
import type { CatalogEntry } from "../../records";
import { Icon } from "../../ui/Icon";
import { CoverArt } from "./CoverArt";

export interface GameItemProps {
  entry: CatalogEntry;
  consoleName: string;
  screen: LibraryScreen;
  compact: boolean;
  favoriteBusy: boolean;
  onOpen: (entry: CatalogEntry, trigger: HTMLElement) => void;
  onFavorite: (entry: CatalogEntry) => void;
}

const playedLine = (entry: CatalogEntry) =>
  entry.lastPlayedAt ? `Jogado ${formatRelativeTime(entry.lastPlayedAt)}` : "Nunca jogado";

function FavoriteButton({ entry, favoriteBusy, onFavorite }: GameItemProps) {
  const label = entry.favorite ? `Remover ${entry.name} dos favoritos` : `Adicionar ${entry.name} aos favoritos`;
  return (
    <button
      type="button"
      class={entry.favorite ? "favorite-button on" : "favorite-button"}
      aria-label={label}
      aria-pressed={entry.favorite}
      aria-disabled={favoriteBusy}
      onClick={() => {
        if (!favoriteBusy) onFavorite(entry);
      }}
    >
      <Icon name="star" class={entry.favorite ? "filled" : undefined} />
    </button>
  );
}

function cardMeta({ entry, screen }: GameItemProps): string {
  if (!entry.active) return "Indisponível no catálogo";
  if (screen === "installed") return playedLine(entry);
  return formatBytes(entry.reportedSizeBytes);
}

export const GameCard = memo(function GameCard(props: GameItemProps) {
  const { entry } = props;
  // The favourite button sits on the art's top corner, small beside the cards around it: up from the card
  // goes to it first, then on to the results above.
  return (
    <article class={entry.active ? "game-card" : "game-card inactive"} data-nav-up=".results">
      <button type="button" class="game-open" aria-label={`Abrir ${entry.name}`} onClick={(event) => props.onOpen(entry, event.currentTarget)}>
        <span class="game-art">
          <CoverArt name={entry.name} consoleSlug={entry.consoleSlug} coverUrl={entry.coverUrl} badge={
            entry.installed && props.screen !== "installed" && (
              <span class="installed-badge">
                <Icon name="check" />
                {!props.compact && <span>Instalado</span>}
              </span>
            )
          } />
        </span>
        <span class="game-name">{entry.name}</span>
        {!props.compact && (
          <span class="game-meta">
            <span>{props.consoleName}</span>
            <span>{cardMeta(props)}</span>
          </span>
        )}
      </button>
      <FavoriteButton {...props} />
    </article>
  );
});

function rowSize(entry: CatalogEntry) {
  if (!entry.active) return <span>Indisponível</span>;
  if (entry.reportedSizeBytes === null) return <span title="Tamanho não informado">—</span>;
  return <span>{formatBytes(entry.reportedSizeBytes)}</span>;
}

export const GameRow = memo(function GameRow(props: GameItemProps) {
  const { entry } = props;
  return (
    <article class={entry.active ? "game-row" : "game-row inactive"}>
      <button type="button" class="game-open" aria-label={`Abrir ${entry.name}`} onClick={(event) => props.onOpen(entry, event.currentTarget)}>
        <span class="game-art row-art">
          <CoverArt name={entry.name} consoleSlug={entry.consoleSlug} coverUrl={entry.coverUrl} bare />
        </span>
        <span class="row-name">
          <span class="game-name">{entry.name}</span>
          <span class="game-meta">{props.consoleName}</span>
        </span>
        <span class="row-size">{rowSize(entry)}</span>
        <span class="row-status">
          {entry.installed ? <><Icon name="check" /><span>Instalado</span></> : <span>Não instalado</span>}
        </span>
        <span class="row-played">{entry.lastPlayedAt || entry.installed ? playedLine(entry) : ""}</span>
      </button>
      <FavoriteButton {...props} />
    </article>
  );
});
