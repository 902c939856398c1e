import { useMemo } from "preact/hooks";
import { ACCESS_ERROR_CODES } from "../../errors";
import { formatBytes, formatCount } from "../../formats";
import {
  clearAll, consoleName, counted, filterChips, pageCount, type QueryChange,
} from "../../library/query";
import type { CatalogLoad } from "../../library/catalogQueryLoader";
import type { LibraryLayout, LibraryScreen } from "../../preferences";
import type { CatalogEntry, CatalogQuery, CatalogState, ConsoleSummary, LauncherError, SortOrder } from "../../records";
import { Icon, type IconName } from "../../ui/Icon";
import { delayedFlag } from "../../ui/motion";
import { refusedWhile } from "../../ui/pageFocus";
import { GridSkeleton, ListSkeleton, StatusText } from "../../ui/placeholders";
import { ContinuePlayingShelf } from "./ContinuePlayingShelf";
import { GameCard, GameRow } from "./GameCard";
import { LibraryToolbar } from "./LibraryToolbar";

export interface LibraryLoads {
  main: CatalogLoad;
  count: CatalogLoad;
  shelf: CatalogLoad;
}

interface Props {
  title: string;
  screen: LibraryScreen;
  libraryQuery: CatalogQuery;
  loads: LibraryLoads;
  /** The key of each game's card (see useCardKeys). */
  cardKeys: ReadonlyMap<string, string>;
  layout: LibraryLayout;
  consoles: ConsoleSummary[];
  catalogState: CatalogState | null;
  pageError: LauncherError | null;
  favoriteBusy: string | null;
  findKey: string;
  searchField: { current: HTMLInputElement | null };
  onChange: (change: QueryChange) => void;
  onPage: (step: 1 | -1) => void;
  onSort: (sort: SortOrder) => void;
  onLayout: (layout: LibraryLayout) => void;
  onScreen: (screen: LibraryScreen) => void;
  onOpen: (entry: CatalogEntry, trigger: HTMLElement) => void;
  onFavorite: (entry: CatalogEntry) => void;
  onSync: () => void;
  onConnectAccess: () => void;
  onRetry: () => void;
}

const DESCRIPTIONS: Record<LibraryScreen, string> = {
  all: "Seus jogos, em um só lugar.",
  favorites: "Os jogos que você marcou com estrela.",
  installed: "Prontos para jogar neste computador.",
};

function CollectionCount({ screen, loads, consoles, catalogState }: Props) {
  if (screen === "all") {
    const withGames = consoles.filter((item) => item.total > 0).length;
    return <p class="collection-total"><strong>{formatCount(catalogState?.total ?? 0)}</strong>{` títulos · ${withGames} consoles`}</p>;
  }
  const page = loads.count.page;
  if (!page) return null;
  const noun = screen === "favorites" ? counted(page.total, "favorito", "favoritos") : counted(page.total, "instalado", "instalados");
  const bytes = page.totalBytes > 0 ? ` · ${formatBytes(page.totalBytes)}` : "";
  return <p class="collection-total"><strong>{formatCount(page.total)}</strong>{` ${noun}${bytes}`}</p>;
}

interface EmptyCase { icon: IconName; title: string; text: string; button: string; action: () => void }

function emptyCase(props: Props, chipsActive: boolean, clearChips: () => void): EmptyCase {
  if (chipsActive) {
    return { icon: "filter", title: "Nenhum jogo encontrado", text: "Nada combina com a busca e os filtros atuais. Tente outro nome ou remova um filtro.", button: "Limpar filtros", action: clearChips };
  }
  const explore = () => props.onScreen("all");
  if (props.screen === "installed") {
    return { icon: "installed", title: "Nenhum jogo instalado", text: "Os jogos que você instalar aparecem aqui, prontos para preparar e jogar.", button: "Explorar biblioteca", action: explore };
  }
  if (props.screen === "favorites") {
    return { icon: "star", title: "Seus favoritos começam aqui", text: "Marque a estrela de um jogo para encontrá-lo aqui.", button: "Explorar biblioteca", action: explore };
  }
  if (props.catalogState && props.catalogState.total === 0) {
    return { icon: "search", title: "Sua biblioteca está pronta para começar", text: "Atualize o catálogo para carregar os títulos.", button: "Atualizar catálogo", action: props.onSync };
  }
  return { icon: "search", title: "Nenhum jogo encontrado", text: "Atualize o catálogo para carregar os títulos de novo.", button: "Atualizar catálogo", action: props.onSync };
}

function Placeholders({ layout }: { layout: LibraryLayout }) {
  if (layout === "list") return <ListSkeleton count={12} />;
  return layout === "compact" ? <GridSkeleton count={24} compact /> : <GridSkeleton count={18} />;
}

export function LibraryView(props: Props) {
  const { libraryQuery, loads, layout, screen } = props;
  const main = loads.main;
  const chips = useMemo(() => filterChips(libraryQuery, props.consoles), [libraryQuery, props.consoles]);
  const clearChips = () => props.onChange(clearAll(chips));
  const error = props.pageError ?? main.error ?? loads.count.error ?? loads.shelf.error;
  const placeholders = delayedFlag(main.loading) || (main.loading && !main.page);
  const total = main.page?.total ?? 0;
  const nameOf = (slug: string) => consoleName(props.consoles, slug);
  const shelfEntries = (loads.shelf.page?.items ?? []).filter((entry) => entry.lastPlayedAt);
  const showShelf = screen === "all" && libraryQuery.page === 1 && chips.length === 0 && shelfEntries.length > 0;
  const Item = layout === "list" ? GameRow : GameCard;
  const empty = !main.loading && total === 0 ? emptyCase(props, chips.length > 0, clearChips) : null;
  const pages = pageCount(total);
  const resultsClass = layout === "list" ? "game-list" : layout === "compact" ? "game-grid compact" : "game-grid";

  return (
    <section class="library-content library-view">
      <header class="library-heading">
        <div>
          <h1 class="library-title">{props.title}</h1>
          <p class="heading-description">{DESCRIPTIONS[screen]}</p>
        </div>
        <CollectionCount {...props} />
      </header>
      {error && (
        <div class="notice alert-notice" role="alert">
          <span>{error.message}</span>
          {ACCESS_ERROR_CODES.has(error.code) ? (
            <button type="button" onClick={props.onConnectAccess}>Conectar acesso</button>
          ) : (
            <button type="button" onClick={props.onRetry}>Tentar novamente</button>
          )}
        </div>
      )}
      <LibraryToolbar query={libraryQuery} screen={screen} page={main.page} chips={chips} layout={layout} findKey={props.findKey}
        searchField={props.searchField} onChange={props.onChange} onSort={props.onSort} onLayout={props.onLayout}>
        {showShelf && (
          <ContinuePlayingShelf entries={shelfEntries} consoleName={nameOf} onOpen={props.onOpen} onShowInstalled={() => props.onScreen("installed")} />
        )}
      </LibraryToolbar>
      <section class={`results ${main.loading ? "busy" : ""}`} aria-label="Jogos" aria-busy={main.loading} data-screen={screen}>
        {placeholders ? (
          <Placeholders layout={layout} />
        ) : (
          <div class={resultsClass}>
            {main.page?.items.map((entry) => (
              <Item key={props.cardKeys.get(entry.id)} entry={entry} consoleName={nameOf(entry.consoleSlug)} screen={screen} compact={layout === "compact"}
                favoriteBusy={props.favoriteBusy !== null} onOpen={props.onOpen} onFavorite={props.onFavorite} />
            ))}
          </div>
        )}
        {main.loading && <StatusText text="Carregando biblioteca" />}
      </section>
      {empty && (
        <div class="empty-state">
          <Icon name={empty.icon} />
          <h2>{empty.title}</h2>
          <p>{empty.text}</p>
          <button type="button" class="primary-button" onClick={empty.action}>{empty.button}</button>
        </div>
      )}
      {total > 0 && main.page && (
        <footer class="pagination">
          <span>{`Página ${libraryQuery.page} de ${pages}`}</span>
          {/* Refused while a page loads: the focus waits on the button until the new page's first game takes it. */}
          <button type="button" class="icon-button" aria-label="Página anterior" disabled={libraryQuery.page <= 1}
            {...refusedWhile(main.loading, () => props.onPage(-1))}>
            <Icon name="left" />
          </button>
          <button type="button" class="icon-button" aria-label="Próxima página" disabled={libraryQuery.page >= pages}
            {...refusedWhile(main.loading, () => props.onPage(1))}>
            <Icon name="right" />
          </button>
        </footer>
      )}
    </section>
  );
}
