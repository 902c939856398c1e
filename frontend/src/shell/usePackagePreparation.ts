import { useRef, useState } from "preact/hooks";
import { commandClient } from "../commands";
import { normalizeError } from "../errors";
import type { EmulatorPackageSource, LauncherError } from "../records";

export interface PackagePreparationState {
  busy: boolean;
  canceling: boolean;
  profileId: string | null;
  error: LauncherError | null;
  notice: string | null;
  revision: number;
}

export interface PackagePreparation extends PackagePreparationState {
  prepare: (profileId: string, sources: EmulatorPackageSource[] | null) => Promise<void>;
  cancel: () => Promise<void>;
  dismiss: () => void;
}

/** Held by the root so a preparation outlives the settings view that started it. */
export function usePackagePreparation(): PackagePreparation {
  const [state, setState] = useState<PackagePreparationState>({
    busy: false, canceling: false, profileId: null, error: null, notice: null, revision: 0,
  });
  const busy = useRef(false);
  const canceling = useRef(false);
  const update = (change: Partial<PackagePreparationState>) => setState((old) => ({ ...old, ...change }));

  const prepare = async (profileId: string, sources: EmulatorPackageSource[] | null) => {
    if (busy.current) return;
    busy.current = true;
    update({ busy: true, profileId, error: null, notice: null });
    try {
      await commandClient.prepareEmulatorPackages(profileId, sources);
      update({ notice: "Emulador registrado. Confira os requisitos do console em Configurações." });
    } catch (failure) {
      const error = normalizeError(failure);
      update(error.code === "DOWNLOAD_CANCELED" ? { notice: "Preparação cancelada." } : { error });
    } finally {
      busy.current = false;
      canceling.current = false;
      setState((old) => ({ ...old, busy: false, canceling: false, revision: old.revision + 1 }));
    }
  };

  const cancel = async () => {
    if (!busy.current || canceling.current) return;
    canceling.current = true;
    update({ canceling: true });
    try {
      await commandClient.cancelEmulatorPreparation();
    } catch (failure) {
      canceling.current = false;
      update({ error: normalizeError(failure), canceling: false });
    }
  };

  return { ...state, prepare, cancel, dismiss: () => update({ error: null, notice: null }) };
}
