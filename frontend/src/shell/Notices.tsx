import type { ComponentChildren } from "preact";
import { refusedWhile } from "../ui/pageFocus";
import type { ConsoleSummary } from "../records";
import type { RuntimeSnapshotView } from "./useRuntimeSnapshot";
import type { PackagePreparationView } from "./usePackagePreparation";

function Notice(props: { kind: "alert" | "status"; children: ComponentChildren }) {
  return (
    <div class={props.kind === "alert" ? "notice alert-notice" : "notice status-notice"} role={props.kind}>
      {props.children}
    </div>
  );
}

export function Notices(props: { runtime: RuntimeSnapshotView; preparation: PackagePreparationView; consoles: ConsoleSummary[] }) {
  const { runtime, preparation } = props;
  const consoleName = props.consoles.find((item) => item.slug === preparation.profileId)?.name ?? preparation.profileId;
  return (
    <div class="notices" data-focus-region>
      {runtime.error && (
        <Notice kind="alert">
          <span>{runtime.error.message}</span>
          <button type="button" onClick={() => { runtime.clearError(); void runtime.refresh(); }}>
            Verificar novamente
          </button>
        </Notice>
      )}
      {runtime.notice && (
        <Notice kind="status">
          <span>{runtime.notice}</span>
          <button type="button" aria-label="Fechar aviso" onClick={runtime.clearNotice}>×</button>
        </Notice>
      )}
      {preparation.busy && (
        <Notice kind="status">
          <span>{`Preparando emulador de ${consoleName}… Você pode continuar na biblioteca.`}</span>
          <button type="button" {...refusedWhile(preparation.canceling, () => void preparation.cancel())}>
            {preparation.canceling ? "Cancelando…" : "Cancelar preparação"}
          </button>
        </Notice>
      )}
      {preparation.error && (
        <Notice kind="alert">
          <span>{preparation.error.message}</span>
          <button type="button" onClick={preparation.dismiss}>Fechar</button>
        </Notice>
      )}
      {preparation.notice && (
        <Notice kind="status">
          <span>{preparation.notice}</span>
          <button type="button" aria-label="Fechar aviso de preparação" onClick={preparation.dismiss}>×</button>
        </Notice>
      )}
    </div>
  );
}
