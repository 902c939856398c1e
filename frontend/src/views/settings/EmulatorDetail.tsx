import type { ComponentChildren } from "preact";
import { useId, useLayoutEffect, useRef } from "preact/hooks";
import { formatBytes } from "../../formats";
import type { ConsoleSummary, EmulatorPackage, EmulatorProfile, EmulatorProfileEntry, Session } from "../../records";
import type { PackagePreparationView } from "../../shell/usePackagePreparation";
import { reveal } from "../../ui/focus";
import { Icon } from "../../ui/Icon";
import { refusedWhile } from "../../ui/pageFocus";
import {
  consoleName, emulatorName, isStandalone, runningSession, savesFolder, systemFileLabel,
} from "./emulatorProfile";

/** Where an action's answer is shown: under the part of the section that asked. */
export type Block = "list" | "heading" | "install" | "files" | "setup";
export interface BlockResult {
  block: Block;
  text: string;
  error: boolean;
}

/** A new answer is brought into view: it shows under the block, which may reach below the window. */
export function BlockLine({ result, block }: { result: BlockResult | null; block: Block }) {
  const line = useRef<HTMLParagraphElement>(null);
  const shown = result?.block === block ? result : null;
  useLayoutEffect(() => {
    if (line.current) reveal(line.current);
  }, [shown]);
  if (!shown) return null;
  return shown.error
    ? <p ref={line} class="error-notice" role="alert">{shown.text}</p>
    : <p ref={line} class="settings-result" role="status">{shown.text}</p>;
}

export interface ProfileActions {
  check: () => void;
  download: (profileId: string) => void;
  importPackages: (profileId: string, packages: EmulatorPackage[]) => void;
  choosePackage: (item: EmulatorPackage) => void;
  choosePath: (which: "emulator" | "core", kind: string) => void;
  register: (profile: EmulatorProfile) => void;
  importSystemFile: (profileId: string) => void;
  configure: (profileId: string) => void;
  stop: (sessionId: string) => void;
}

interface Props {
  entry: EmulatorProfileEntry;
  consoles: ConsoleSummary[];
  sessions: Session[];
  preparation: PackagePreparationView;
  busy: boolean;
  archives: Record<string, string>;
  binary: string;
  core: string;
  onBinary: (text: string) => void;
  onCore: (text: string) => void;
  result: BlockResult | null;
  actions: ProfileActions;
}

function Block(props: { title: string; children: ComponentChildren }) {
  return (
    <section class="profile-block">
      <h5>{props.title}</h5>
      {props.children}
    </section>
  );
}

export function EmulatorDetail(props: Props) {
  const { entry, preparation, busy, actions, result } = props;
  const { profile, status, packages } = entry;
  const running = runningSession(entry, props.sessions);
  const standalone = isStandalone(entry);
  const locked = busy || preparation.busy || running !== undefined;
  const working = busy || preparation.busy;
  const preparingHere = preparation.busy && preparation.profileId === profile.id;
  const noPackage = packages.length === 0;
  const total = packages.reduce((sum, item) => sum + item.sizeBytes, 0);
  const fileLabel = systemFileLabel(entry);
  const saves = savesFolder(entry);
  const downloadRefused = locked || noPackage;

  return (
    <>
      <header class="profile-heading">
        <h4 class="profile-console">{consoleName(entry, props.consoles)}</h4>
        <p>
          {emulatorName(profile.kind)} <small>{profile.version}</small>
        </p>
        <span class="profile-tags">
          {profile.experimental && <span class="tag">Experimental</span>}
          {profile.coreName && <span class="tag">{`Core ${profile.coreName}`}</span>}
        </span>
      </header>
      <div class="profile-state">
        <span class={status.ready ? "status-badge ready" : "status-badge"}>
          <span class={status.ready ? "status-dot ready" : "status-dot missing"} aria-hidden="true" />
          {status.ready ? "Preparado" : "Configuração pendente"}
        </span>
        <button type="button" class="secondary-button compact" {...refusedWhile(locked, actions.check)}>
          <Icon name="refresh" />
          Verificar novamente
        </button>
      </div>
      <BlockLine result={result} block="heading" />
      {status.issues.length > 0 && (
        <div class="preparation-callout">
          <Icon name="alert" />
          <div>
            <strong>O que falta</strong>
            <ul class="preparation-issues">
              {status.issues.map((issue, index) => <li key={index}>{issue.message}</li>)}
            </ul>
          </div>
        </div>
      )}
      <Block title="Instalação">
        <p class="setting-help">
          {noPackage
            ? "Não há pacote deste emulador para este computador."
            : `Baixa os pacotes oficiais da versão indicada (${formatBytes(total)}) e confere a integridade antes de usar.`}
        </p>
        <div class="action-row">
          {/* Announced as disabled also without a package, so it stays reachable and says why nothing happens. */}
          <button
            type="button"
            class={status.ready ? "secondary-button" : "primary-button"}
            {...refusedWhile(downloadRefused, () => actions.download(profile.id))}
          >
            <Icon name="download" />
            {preparingHere ? "Preparando…" : "Baixar e preparar"}
          </button>
        </div>
        {!noPackage && <PackageImport key={profile.id} {...props} locked={locked} />}
        {!standalone && <ManualEmulator key={profile.id} {...props} working={working} />}
        <BlockLine result={result} block="install" />
      </Block>
      {fileLabel && (
        <Block title="Arquivos do seu console">
          <p class="setting-help">
            {(profile.systemFiles.length > 0
              ? `Arquivos necessários: ${profile.systemFiles.map((file) => file.name).join(", ")}.`
              : "Use os arquivos do seu próprio console.") + " O Launcher não fornece BIOS, chaves nem firmware."}
          </p>
          <button
            type="button"
            class="secondary-button"
            disabled={standalone && !entry.canConfigure}
            {...refusedWhile(locked, () => actions.importSystemFile(profile.id))}
          >
            <Icon name="folder" />
            {fileLabel}
          </button>
          <BlockLine result={result} block="files" />
        </Block>
      )}
      {(standalone || profile.inputNotes.length > 0) && (
        <Block title="Controles e configuração">
          {profile.inputNotes.map((note, index) => <p key={index}>{note}</p>)}
          {/* Opening and ending the session are one button: the focus stays on it as it turns. */}
          {standalone && (
            <button
              type="button"
              class="secondary-button"
              disabled={!running && !entry.canConfigure}
              {...refusedWhile(working, () => (running ? actions.stop(running.id) : actions.configure(profile.id)))}
            >
              <Icon name={running ? "stop" : "settings"} />
              {!running ? "Abrir configuração" : running.purpose === "configuration" ? "Encerrar configuração" : "Encerrar jogo"}
            </button>
          )}
          <BlockLine result={result} block="setup" />
        </Block>
      )}
      {saves && (
        <Block title="Seus saves">
          <p class="file-path">{saves}</p>
        </Block>
      )}
    </>
  );
}

function PackageImport(props: Props & { locked: boolean }) {
  const { entry, archives, actions, locked } = props;
  const missing = entry.packages.some((item) => !archives[item.id]);
  return (
    <details class="package-list">
      <summary>Importar pacotes já baixados</summary>
      <p class="setting-help">Selecione cada pacote no computador. A integridade é conferida ao preparar.</p>
      {entry.packages.map((item) => (
        <div class="package-row" key={item.id}>
          <div>
            <strong>{item.name}</strong>
            <span>{`${item.version} · ${formatBytes(item.sizeBytes)}`}</span>
            {archives[item.id] && <span class="file-path">{archives[item.id]}</span>}
          </div>
          <button
            type="button"
            class="secondary-button compact"
            aria-label={`Selecionar pacote ${item.name}`}
            {...refusedWhile(locked, () => actions.choosePackage(item))}
          >
            <Icon name="folder" />
            Selecionar pacote
          </button>
        </div>
      ))}
      <button
        type="button"
        class="primary-button"
        disabled={missing}
        {...refusedWhile(locked, () => actions.importPackages(entry.profile.id, entry.packages))}
      >
        Importar e preparar
      </button>
    </details>
  );
}

function PathField(props: {
  label: string;
  placeholder: string;
  value: string;
  disabled: boolean;
  onInput: (text: string) => void;
  onChoose: () => void;
}) {
  const id = useId();
  return (
    <div class="path-field">
      <label for={id}>{props.label}</label>
      <span class="inline-field">
        <input
          id={id}
          type="text"
          placeholder={props.placeholder}
          value={props.value}
          disabled={props.disabled}
          onInput={(event) => props.onInput(event.currentTarget.value)}
        />
        <button type="button" class="secondary-button compact" {...refusedWhile(props.disabled, props.onChoose)}>
          <Icon name="folder" />
          Escolher
        </button>
      </span>
    </div>
  );
}

function ManualEmulator(props: Props & { working: boolean }) {
  const { entry, actions, working, binary, core } = props;
  const { profile } = entry;
  const incomplete = binary === "" || (profile.coreName !== null && core === "");
  return (
    <details class="manual-emulator">
      <summary>Usar emulador já instalado</summary>
      <PathField
        label="Executável do emulador"
        placeholder="Selecione o emulador no computador"
        value={binary}
        disabled={working}
        onInput={props.onBinary}
        onChoose={() => actions.choosePath("emulator", profile.kind)}
      />
      {profile.coreName && (
        <PathField
          label="Arquivo do core"
          placeholder="Selecione o core correspondente"
          value={core}
          disabled={working}
          onInput={props.onCore}
          onChoose={() => actions.choosePath("core", profile.kind)}
        />
      )}
      <button type="button" class="primary-button" disabled={incomplete} {...refusedWhile(working, () => actions.register(profile))}>
        {working ? "Verificando…" : "Verificar e salvar"}
      </button>
    </details>
  );
}
