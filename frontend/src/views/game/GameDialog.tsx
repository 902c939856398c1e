import { formatBytes } from "../../formats";
import type { CatalogEntry, ConsoleSummary, DownloadList } from "../../records";
import { Icon } from "../../ui/Icon";
import { Modal } from "../../ui/Modal";
import { CoverArt } from "../library/CoverArt";
import { GameActions } from "./GameActions";

const SOURCE_LABELS: Record<CatalogEntry["sourceStatus"], string> = {
  candidate: "Fonte disponível para validação", manual: "Obtenção manual", missing: "Sem fonte disponível", review: "Fonte em revisão",
};
const COMPATIBILITY_LABELS: Record<CatalogEntry["compatibility"], string> = {
  untested: "Compatibilidade não testada", verified: "Compatibilidade verificada", experimental: "Suporte experimental",
  unsupported: "Sem suporte de execução",
};

interface Props {
  entry: CatalogEntry;
  summary: ConsoleSummary | undefined;
  favoriteBusy: boolean;
  pageError: string | null;
  snapshot: DownloadList | null;
  refresh: () => Promise<void>;
  onFavorite: (entry: CatalogEntry) => void;
  onClose: () => void;
  returnFocus: () => HTMLElement | null;
  onShowDownloads: (jobId: string) => void;
  onPrepareEmulator: () => void;
}

export function GameDialog(props: Props) {
  const { entry, summary } = props;
  const facts: [string, string][] = [
    ["Tamanho informado", formatBytes(entry.reportedSizeBytes)],
    ["Emulador previsto", summary?.emulator || "Não definido"],
    ["Disponibilidade da fonte", SOURCE_LABELS[entry.sourceStatus]],
    ["Execução", COMPATIBILITY_LABELS[entry.compatibility]],
  ];
  return (
    <Modal labelledBy="game-dialog-title" describedBy="game-dialog-description" class="game-dialog" onClose={props.onClose}
      returnFocus={props.returnFocus}>
      <div class="game-dialog-art">
        <CoverArt name={entry.name} consoleSlug={entry.consoleSlug} coverUrl={entry.coverUrl} />
      </div>
      <div class="game-dialog-details">
        <p class="eyebrow">{`${summary?.name ?? entry.consoleSlug} / ${summary?.family === "playstation" ? "SONY" : "NINTENDO"}`}</p>
        <h2 id="game-dialog-title">{entry.name}</h2>
        <p id="game-dialog-description">
          {entry.active ? "Informações do título na sua biblioteca." : "Este título saiu do catálogo. Seus dados locais foram preservados."}
        </p>
        <dl class="facts">
          {facts.map(([term, value]) => (
            <div key={term}><dt>{term}</dt><dd>{value}</dd></div>
          ))}
        </dl>
        {props.pageError && <p class="notice alert-notice" role="alert">{props.pageError}</p>}
        <GameActions key={entry.id} entry={entry} snapshot={props.snapshot} refresh={props.refresh}
          onShowDownloads={props.onShowDownloads} onPrepareEmulator={props.onPrepareEmulator} />
        <button type="button" class="secondary-button" aria-pressed={entry.favorite} aria-disabled={props.favoriteBusy}
          onClick={() => {
            if (!props.favoriteBusy) props.onFavorite(entry);
          }}>
          <Icon name="star" class={entry.favorite ? "filled" : undefined} />
          <span>{entry.favorite ? "Remover dos favoritos" : "Adicionar aos favoritos"}</span>
        </button>
        <p class="help-line">A presença no catálogo não confirma que o jogo foi testado.</p>
      </div>
      <button type="button" class="icon-button dialog-close" aria-label="Fechar detalhes" onClick={props.onClose}>
        <Icon name="close" />
      </button>
    </Modal>
  );
}
