import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { commandClient } from "../../commands";
import { normalizeError } from "../../errors";
import type { ConsoleSummary, DownloadList, EmulatorPackage, EmulatorProfileEntry } from "../../records";
import type { PackagePreparationView } from "../../shell/usePackagePreparation";
import { chooseFile } from "../../shellWindow";
import { refusedWhile } from "../../ui/pageFocus";
import { EmulatorSkeleton, StatusText } from "../../ui/placeholders";
import { BlockLine, EmulatorDetail, type Block, type BlockResult, type ProfileActions } from "./EmulatorDetail";
import { consoleName, emulatorName, emulatorPath, sessionsKey } from "./emulatorProfile";
import { useBusy, useGeneration } from "./sectionRequests";

/** Space kept above the selected profile when the list scrolls to it. */
const SCROLL_MARGIN_PX = 6;
const CANCELLED = "Seleção cancelada.";

export function EmulatorSettings(props: {
  snapshot: DownloadList | null;
  refresh: () => Promise<void>;
  consoles: ConsoleSummary[];
  initialProfile: string;
  preparation: PackagePreparationView;
}) {
  const { preparation } = props;
  const [entries, setEntries] = useState<EmulatorProfileEntry[] | null>(null);
  const [selected, setSelected] = useState(props.initialProfile);
  const [archives, setArchives] = useState<Record<string, string>>({});
  const [binary, setBinary] = useState("");
  const [core, setCore] = useState("");
  const [result, setResult] = useState<BlockResult | null>(null);
  const { busy, enter, leave } = useBusy();
  const loads = useGeneration();
  const list = useRef<HTMLDivElement>(null);
  const scrollPending = useRef(true);

  /** Rejects on failure, so that an action that reloads can show it in its own block. */
  const reloadList = async (current = loads.next()) => {
    const answer = await commandClient.listEmulatorProfiles();
    if (current()) setEntries(answer);
  };
  const sessions = props.snapshot?.sessions ?? [];
  useEffect(() => {
    // Only the newest load, while the section is shown, reports its failure.
    const current = loads.next();
    reloadList(current).catch((failure) => {
      if (current()) setResult({ block: "list", text: normalizeError(failure).message, error: true });
    });
  }, [preparation.revision, sessionsKey(sessions)]);

  useEffect(() => {
    setSelected(props.initialProfile);
    scrollPending.current = true;
  }, [props.initialProfile]);

  const entry = entries?.find((item) => item.profile.id === selected) ?? null;
  // Every new copy of the selected entry (another profile, or a reload) replaces the typed paths.
  useEffect(() => {
    setBinary(entry?.registration?.binary ?? "");
    setCore(entry?.registration?.core ?? "");
  }, [entry]);

  useLayoutEffect(() => {
    const button = list.current?.querySelector<HTMLElement>("[aria-pressed='true']");
    if (!scrollPending.current || !button) return;
    scrollPending.current = false;
    list.current!.scrollTop = button.offsetTop - SCROLL_MARGIN_PX;
    button.scrollIntoView({ block: "nearest" });
  }, [entries, selected]);

  /** The section's buttons are refused while one runs, so the one pressed keeps the focus throughout. */
  const runProfileAction = async (block: Block, task: () => Promise<string>) => {
    if (preparation.busy || !enter()) return;
    setResult(null);
    try {
      setResult({ block, text: await task(), error: false });
    } catch (failure) {
      setResult({ block, text: normalizeError(failure).message, error: true });
    } finally {
      leave();
    }
  };

  const actions: ProfileActions = {
    check: () => void runProfileAction("heading", async () => {
      await reloadList();
      return "Preparação verificada.";
    }),
    download: (id) => void preparation.prepare(id, null),
    importPackages: (id, packages) =>
      void preparation.prepare(id, packages.map((item) => ({ packageId: item.id, source: archives[item.id]! }))),
    choosePackage: (item: EmulatorPackage) => void runProfileAction("install", async () => {
      const path = await chooseFile("Selecionar pacote do emulador");
      if (!path) return CANCELLED;
      setArchives((chosen) => ({ ...chosen, [item.id]: path }));
      return "Pacote selecionado. A integridade será verificada ao preparar.";
    }),
    choosePath: (which, kind) => void runProfileAction("install", async () => {
      const path = await chooseFile(which === "core" ? "Selecionar core" : "Selecionar emulador");
      if (!path) return CANCELLED;
      if (which === "core") setCore(path);
      else setBinary(emulatorPath(kind, path));
      return "Arquivo selecionado.";
    }),
    register: (profile) => void runProfileAction("install", async () => {
      await commandClient.registerEmulator(profile.id, binary, core === "" ? null : core, profile.version);
      await reloadList();
      return "Emulador registrado e verificado.";
    }),
    importSystemFile: (id) => void runProfileAction("files", async () => {
      const path = await chooseFile("Selecionar arquivo de sistema");
      if (!path) return CANCELLED;
      const imported = await commandClient.importSystemFile(id, path);
      await reloadList();
      return `${imported} importado. Confira as pendências deste console.`;
    }),
    configure: (id) => void runProfileAction("setup", async () => {
      await commandClient.configureEmulator(id);
      await props.refresh();
      return "Configuração aberta no emulador.";
    }),
    stop: (sessionId) => void runProfileAction("setup", async () => {
      await commandClient.stopSession(sessionId);
      await props.refresh();
      return "Sessão encerrada.";
    }),
  };

  const readyCount = entries?.filter((item) => item.status.ready).length ?? 0;
  return (
    <section class="emulator-settings">
      <header class="settings-section-heading">
        <h3>Emuladores</h3>
        <p>Prepare cada console uma vez para jogar os jogos instalados dele.</p>
        {entries && <span class="settings-count">{`${readyCount} de ${entries.length} preparados`}</span>}
      </header>
      <BlockLine result={result} block="list" />
      {!entries ? (
        <>
          <StatusText text="Carregando emuladores…" />
          <EmulatorSkeleton />
        </>
      ) : (
        <div class="emulator-layout">
          <div ref={list} class="profile-list" role="group" aria-label="Consoles" data-nav-right=".profile-form">
            {entries.map((item) => {
              const preparing = preparation.busy && preparation.profileId === item.profile.id;
              const state = preparing ? "working" : item.status.ready ? "ready" : "";
              return (
                <button
                  type="button"
                  key={item.profile.id}
                  aria-pressed={item.profile.id === selected}
                  {...refusedWhile(busy, () => {
                    setSelected(item.profile.id);
                    setResult(null);
                  })}
                >
                  <span class="profile-name">{consoleName(item, props.consoles)}</span>
                  <span class="profile-emulator">{emulatorName(item.profile.kind)}</span>
                  <span class={`status-dot ${state}`} aria-hidden="true" />
                  <span class="visually-hidden">{preparing ? "Preparando" : item.status.ready ? "Preparado" : "Pendente"}</span>
                </button>
              );
            })}
          </div>
          <div class="profile-form" data-nav-left=".profile-list [aria-pressed='true']">
            {entry ? (
              <EmulatorDetail
                entry={entry}
                consoles={props.consoles}
                sessions={sessions}
                preparation={preparation}
                busy={busy}
                archives={archives}
                binary={binary}
                core={core}
                onBinary={setBinary}
                onCore={setCore}
                result={result}
                actions={actions}
              />
            ) : (
              <p class="setting-help">Escolha um console na lista.</p>
            )}
          </div>
        </div>
      )}
    </section>
  );
}
