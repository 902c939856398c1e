import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { bindingsStore, keyDisplay } from "../bindings";
import { inShell } from "../bridge";
import { commandClient } from "../commands";
import { normalizeError } from "../errors";
import { formatCount } from "../formats";
import { loadLibraryPreferences, queryForScreen, screenOf, type LibraryScreen } from "../preferences";
import type { CatalogQuery, CatalogState, ConsoleSummary, DownloadStatus, LauncherError } from "../records";
import { isFullscreen, isMacintosh, setFullscreen, startDragging } from "../shellWindow";
import { consoleWarn, pageStore } from "../storage";
import type { ThemeChoice } from "../theme";
import { Icon } from "../ui/Icon";
import { DownloadsView, LibraryView } from "../views/placeholders";
import { SettingsView, type SettingsSection } from "../views/settings";
import { Notices } from "./Notices";
import { Rail, type View } from "./Rail";
import { TopBar } from "./TopBar";
import { usePackagePreparation } from "./usePackagePreparation";
import { useRuntimeSnapshot } from "./useRuntimeSnapshot";
import { useTheme } from "./useTheme";

const IN_PROGRESS: ReadonlySet<DownloadStatus> = new Set(["queued", "downloading", "verifying", "installing"]);
const SCREEN_TITLES: Record<LibraryScreen, string> = { all: "Biblioteca", favorites: "Favoritos", installed: "Instalados" };

export function Standalone() {
  return (
    <main class="standalone">
      <h1>Abra o aplicativo Launcher.</h1>
      <p>A biblioteca local e os favoritos estão disponíveis no aplicativo desktop.</p>
    </main>
  );
}

export function App({ initialTheme }: { initialTheme: ThemeChoice }) {
  const [libraryPreferences] = useState(() => loadLibraryPreferences(pageStore(), consoleWarn));
  const [view, setView] = useState<View>("library");
  const [section, setSection] = useState<SettingsSection>("general");
  const [focusAccess, setFocusAccess] = useState(false);
  const [emulatorProfile] = useState("nes");
  const [libraryQuery, setLibraryQuery] = useState<CatalogQuery>({
    page: 1, pageSize: 48, sort: libraryPreferences.sort.all,
  });
  const [consoles, setConsoles] = useState<ConsoleSummary[]>([]);
  const [catalogState, setCatalogState] = useState<CatalogState | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [pageError, setPageError] = useState<LauncherError | null>(null);
  const [, setLibraryRevision] = useState(0);
  const [theme, setTheme] = useTheme(initialTheme);
  const [bindings, setBindings] = useState(() => bindingsStore().current);
  useEffect(() => {
    const stop = bindingsStore().subscribe(setBindings);
    return () => void stop();
  }, []);
  const searchField = useRef<HTMLInputElement | null>(null);
  const findPending = useRef(false);
  const fullscreenBusy = useRef(false);

  const reloadLibrary = useCallback(() => setLibraryRevision((revision) => revision + 1), []);
  const runtime = useRuntimeSnapshot(reloadLibrary);
  const preparation = usePackagePreparation();
  const fail = (failure: unknown) => setPageError(normalizeError(failure));

  const runCatalogSync = async () => {
    setSyncing(true);
    setPageError(null);
    commandClient.getUpdateState().then((state) => setVersion(state.currentVersion), fail);
    try {
      setCatalogState((await commandClient.syncCatalog()).state);
      setConsoles(await commandClient.listConsoles());
      reloadLibrary();
    } catch (failure) {
      fail(failure);
    } finally {
      setSyncing(false);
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

  const showScreen = (screen: LibraryScreen) => {
    setView("library");
    setLibraryQuery((query) => queryForScreen(screen, query.pageSize, libraryPreferences));
  };

  const openView = (next: View, settingsSection?: SettingsSection) => {
    setFocusAccess(settingsSection === "access");
    if (settingsSection) setSection(settingsSection);
    setView(next);
  };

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

  const toggleFullscreen = async () => {
    if (!inShell || fullscreenBusy.current) return;
    fullscreenBusy.current = true;
    const focused = document.activeElement as HTMLElement | null;
    try {
      await setFullscreen(!(await isFullscreen()));
    } catch (failure) {
      fail(failure);
    } finally {
      fullscreenBusy.current = false;
      if (focused?.isConnected) focused.focus({ preventScroll: true });
    }
  };

  const screen = screenOf(libraryQuery);
  const badge = runtime.snapshot?.jobs.filter((job) => IN_PROGRESS.has(job.status)).length ?? 0;
  const title = view === "downloads" ? "Downloads" : view === "settings" ? "Configurações" : SCREEN_TITLES[screen];
  const frameClass = `shell ${view === "library" ? "with-sidebar" : ""} ${isMacintosh() ? "mac-frame" : ""}`;

  return (
    <div class={frameClass} data-theme-choice={theme}>
      {isMacintosh() && <div class="drag-strip" onMouseDown={() => void startDragging().catch(() => undefined)} />}
      <Rail view={view} screen={screen} badge={badge} onScreen={showScreen} onView={(next) => openView(next)} />
      {view === "library" && (
        <aside class="sidebar">
          <div class="brand">
            <span>Launcher</span>
            <button type="button" class="icon-button" aria-label="Ir para busca" title="Buscar jogos" onClick={onFind}>
              <Icon name="search" />
            </button>
          </div>
          <div class="sidebar-filters" />
          <footer class="sidebar-footer">
            <span class="status-dot" aria-hidden="true" />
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
        <div class="view-stage" key={`${view}-${screen}`}>
          {view === "library" && (
            <LibraryView
              title={title}
              pageError={pageError}
              searchField={searchField}
              findKey={keyDisplay(bindings.keyboard.find)}
              onConnectAccess={() => openView("settings", "access")}
              onRetry={() => {
                setPageError(null);
                reloadLibrary();
                void runCatalogSync();
              }}
            />
          )}
          {view === "downloads" && <DownloadsView />}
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
            />
          )}
        </div>
      </main>
    </div>
  );
}
