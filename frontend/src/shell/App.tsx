import { useEffect, useRef, useState } from "preact/hooks";
import { bindingsStore, keyDisplay } from "../bindings";
import { inShell } from "../bridge";
import { commandClient } from "../commands";
import { normalizeError } from "../errors";
import { formatCount } from "../formats";
import { consoleSummary, libraryTitle } from "../library/query";
import { useLibrary } from "../library/useLibrary";
import type { CatalogEntry, CatalogState, ConsoleSummary, DownloadStatus, LauncherError } from "../records";
import { isFullscreen, isMacintosh, setFullscreen, startDragging } from "../shellWindow";
import type { ThemeChoice } from "../theme";
import { focusAndReveal } from "../ui/focus";
import { focusWhenShown, startPageFocus } from "../ui/pageFocus";
import { Icon } from "../ui/Icon";
import { GameDialog } from "../views/game/GameDialog";
import { startInputNavigation } from "../input/InputNavigation";
import { ConsoleFilterList } from "../views/library/ConsoleFilterList";
import { SearchKeyboard } from "../views/library/SearchKeyboard";
import { LibraryView } from "../views/library/LibraryView";
import { DownloadsView } from "../views/downloads/DownloadsView";
import { SettingsView, type SettingsSection } from "../views/settings/SettingsView";
import { ShortcutSettings } from "../views/shortcuts/ShortcutSettings";
import { Notices } from "./Notices";
import { Rail, type View } from "./Rail";
import { TopBar } from "./TopBar";
import { usePackagePreparation } from "./usePackagePreparation";
import { useRuntimeSnapshot } from "./useRuntimeSnapshot";
import { useTheme } from "./useTheme";

const IN_PROGRESS: ReadonlySet<DownloadStatus> = new Set(["queued", "downloading", "verifying", "installing"]);

export function Standalone() {
  return (
    <main class="standalone">
      <h1>Abra o aplicativo Launcher.</h1>
      <p>A biblioteca local e os favoritos estão disponíveis no aplicativo desktop.</p>
    </main>
  );
}

export function App({ initialTheme }: { initialTheme: ThemeChoice }) {
  const [view, setView] = useState<View>("library");
  const [section, setSection] = useState<SettingsSection>("general");
  const [focusAccess, setFocusAccess] = useState(false);
  const [emulatorProfile, setEmulatorProfile] = useState("nes");
  const [consoles, setConsoles] = useState<ConsoleSummary[]>([]);
  const [catalogState, setCatalogState] = useState<CatalogState | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [pageError, setPageError] = useState<LauncherError | null>(null);
  const [openGameEntry, setOpenGameEntry] = useState<CatalogEntry | null>(null);
  const [searchKeyboardOpen, setSearchKeyboardOpen] = useState(false);
  const [theme, setTheme] = useTheme(initialTheme);
  const [bindings, setBindings] = useState(() => bindingsStore().current);
  useEffect(() => {
    const stop = bindingsStore().subscribe(setBindings);
    return () => void stop();
  }, []);
  const searchField = useRef<HTMLInputElement | null>(null);
  const findPending = useRef(false);
  const fullscreenBusy = useRef(false);
  const gameTrigger = useRef<HTMLElement | null>(null);
  const syncs = useRef({ running: 0, latest: 0 });

  const library = useLibrary({
    showLibrary: () => setView("library"),
    setPageError,
    onFavoriteSaved: (id) => setOpenGameEntry((entry) => (entry?.id === id ? { ...entry, favorite: !entry.favorite } : entry)),
    overlayOpen: openGameEntry !== null || searchKeyboardOpen,
  });
  const { reloadLibrary } = library;
  const runtime = useRuntimeSnapshot(reloadLibrary);
  const preparation = usePackagePreparation();
  const fail = (failure: unknown) => setPageError(normalizeError(failure));

  /**
   * Syncs may overlap (only the sync button refuses while one runs): syncing lasts until the last one ends,
   * and only the newest one applies what it answers.
   */
  const runCatalogSync = async () => {
    const run = ++syncs.current.latest;
    const newest = () => run === syncs.current.latest;
    syncs.current.running += 1;
    setSyncing(true);
    setPageError(null);
    commandClient.getUpdateState().then((state) => setVersion(state.currentVersion), (failure) => newest() && fail(failure));
    try {
      const synced = await commandClient.syncCatalog();
      if (newest()) setCatalogState(synced.state);
      const list = await commandClient.listConsoles();
      if (newest()) {
        setConsoles(list);
        reloadLibrary();
      }
    } catch (failure) {
      if (newest()) fail(failure);
    } finally {
      syncs.current.running -= 1;
      if (syncs.current.running === 0) setSyncing(false);
    }
  };

  useEffect(() => {
    Promise.all([commandClient.getCatalogState(), commandClient.listConsoles()])
      .then(([state, list]) => {
        setCatalogState(state);
        setConsoles(list);
      }, fail)
      .then(runCatalogSync);
  }, []);

  const openView = (next: View, settingsSection?: SettingsSection) => {
    setOpenGameEntry(null);
    setFocusAccess(settingsSection === "access");
    if (settingsSection) setSection(settingsSection);
    setView(next);
  };

  const openGame = (entry: CatalogEntry, trigger: HTMLElement | null) => {
    gameTrigger.current = trigger;
    setOpenGameEntry(entry);
  };
  const openGameById = async (id: string) => {
    const focused = document.activeElement;
    try {
      openGame(await commandClient.getGame(id), focused instanceof HTMLButtonElement ? focused : null);
    } catch (failure) {
      fail(failure);
    }
  };
  /** The dialog's trigger; once it is gone the dialog hands the focus on by the page's rule. */
  const gameReturnTarget = () => gameTrigger.current;

  const onFind = () => {
    if (view === "library") searchField.current?.focus();
    else {
      findPending.current = true;
      setView("library");
    }
  };
  useEffect(() => {
    if (view === "library" && findPending.current) {
      findPending.current = false;
      searchField.current?.focus();
    }
  }, [view]);

  /** Toggles, or leaves fullscreen only when the window is in it; one operation at a time. */
  const changeFullscreen = async (exitOnly: boolean) => {
    if (!inShell || fullscreenBusy.current) return;
    fullscreenBusy.current = true;
    const focused = document.activeElement as HTMLElement | null;
    try {
      const current = await isFullscreen();
      if (!exitOnly || current) await setFullscreen(!current);
    } catch (failure) {
      fail(failure);
    } finally {
      fullscreenBusy.current = false;
      if (focused?.isConnected) focusAndReveal(focused);
    }
  };

  const toggleFullscreen = () => changeFullscreen(false);
  const onBack = () => {
    if (searchKeyboardOpen) setSearchKeyboardOpen(false);
    else if (openGameEntry) setOpenGameEntry(null);
    else void changeFullscreen(true);
  };
  const navigation = useRef({ onBack, onFind, toggleFullscreen, changeFullscreen });
  navigation.current = { onBack, onFind, toggleFullscreen, changeFullscreen };
  useEffect(() => startPageFocus(), []);
  useEffect(() => startInputNavigation({
    onSearch: () => setSearchKeyboardOpen(true),
    onBack: () => navigation.current.onBack(),
    onFullscreen: () => void navigation.current.toggleFullscreen(),
    onExitFullscreen: () => void navigation.current.changeFullscreen(true),
    onFind: () => navigation.current.onFind(),
  }), []);

  const { libraryQuery, screen } = library;
  const badge = runtime.snapshot?.jobs.filter((job) => IN_PROGRESS.has(job.status)).length ?? 0;
  const libraryName = libraryTitle(libraryQuery, consoles);
  const title = view === "downloads" ? "Downloads" : view === "settings" ? "Configurações" : libraryName;
  const frameClass = `shell ${view === "library" ? "with-sidebar" : ""} ${isMacintosh() ? "mac-frame" : ""}`;

  return (
    <div class={frameClass} data-theme-choice={theme}>
      {isMacintosh() && <div class="drag-strip" onMouseDown={() => void startDragging().catch(() => undefined)} />}
      <Rail view={view} screen={screen} badge={badge} onScreen={library.showScreen} onView={(next) => openView(next)} />
      {view === "library" && (
        <aside class="sidebar" data-focus-region>
          <div class="brand">
            <span>Launcher</span>
            <button type="button" class="icon-button" aria-label="Ir para busca" title="Buscar jogos" onClick={onFind}>
              <Icon name="search" />
            </button>
          </div>
          <ConsoleFilterList query={libraryQuery} consoles={consoles} onChange={library.applyQueryChange} />
          <footer class="sidebar-footer">
            <span class="status-dot ready" aria-hidden="true" />
            <span class="sidebar-library">
              <span>Biblioteca local</span>
              <span class="collection-count">
                {catalogState ? `${formatCount(catalogState.total)} títulos no catálogo` : "Carregando biblioteca"}
              </span>
            </span>
            {version && <span class="version-label">{version}</span>}
          </footer>
        </aside>
      )}
      <main class="main-area">
        <TopBar title={title} catalogState={catalogState} syncing={syncing} onSync={runCatalogSync} onFullscreen={toggleFullscreen} />
        <Notices runtime={runtime} preparation={preparation} consoles={consoles} />
        <div class="view-stage" key={`${view}-${screen}`} data-focus-region>
          {view === "library" && (
            <LibraryView
              title={libraryName}
              screen={screen}
              libraryQuery={libraryQuery}
              loads={library.loads}
              cardKeys={library.cardKeys}
              layout={library.preferences.view}
              consoles={consoles}
              catalogState={catalogState}
              pageError={pageError}
              favoriteBusy={library.favoriteBusy}
              findKey={keyDisplay(bindings.keyboard.find)}
              searchField={searchField}
              onChange={library.applyQueryChange}
              onPage={library.stepPage}
              onSort={library.changeSort}
              onLayout={library.changeView}
              onScreen={library.showScreen}
              onOpen={openGame}
              onFavorite={library.toggleFavorite}
              onSync={runCatalogSync}
              onConnectAccess={() => openView("settings", "access")}
              onRetry={() => {
                setPageError(null);
                reloadLibrary();
                void runCatalogSync();
              }}
            />
          )}
          {view === "downloads" && (
            <DownloadsView snapshot={runtime.snapshot} refresh={runtime.refresh} onOpen={openGameById} consoles={consoles} />
          )}
          {view === "settings" && (
            <SettingsView
              section={section}
              onSection={setSection}
              snapshot={runtime.snapshot}
              refresh={runtime.refresh}
              consoles={consoles}
              initialProfile={emulatorProfile}
              preparation={preparation}
              focusAccess={focusAccess}
              onAccessConnected={() => void runCatalogSync()}
              theme={theme}
              onTheme={setTheme}
              shortcuts={<ShortcutSettings />}
            />
          )}
        </div>
      </main>
      {openGameEntry && (
        <GameDialog
          entry={openGameEntry}
          summary={consoleSummary(consoles, openGameEntry.consoleSlug)}
          favoriteBusy={library.favoriteBusy !== null}
          pageError={pageError?.message ?? null}
          snapshot={runtime.snapshot}
          refresh={runtime.refresh}
          onFavorite={library.toggleFavorite}
          onClose={() => setOpenGameEntry(null)}
          returnFocus={gameReturnTarget}
          onShowDownloads={(jobId) => {
            openView("downloads");
            focusWhenShown(() => document.querySelector(`[data-download-row="${CSS.escape(jobId)}"] .download-name`));
          }}
          onPrepareEmulator={() => {
            setEmulatorProfile(openGameEntry.consoleSlug);
            openView("settings", "emulators");
            // The list marks the selected console, which is this game's once it has loaded.
            focusWhenShown(() => document.querySelector(".profile-list [aria-pressed='true']"));
          }}
        />
      )}
      {searchKeyboardOpen && (
        <SearchKeyboard text={libraryQuery.query ?? ""} onText={(text) => library.applyQueryChange({ query: text })}
          onClose={() => setSearchKeyboardOpen(false)} returnFocus={() => searchField.current} />
      )}
    </div>
  );
}
