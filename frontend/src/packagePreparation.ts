import { normalizeError } from "./errors";
import type { EmulatorPackageSource, EmulatorRegistration, LauncherError } from "./records";

export interface PackagePreparationState {
  busy: boolean;
  canceling: boolean;
  profileId: string | null;
  error: LauncherError | null;
  notice: string | null;
  revision: number;
}

export interface PreparationCommands {
  prepareEmulatorPackages: (profileId: string, sources: EmulatorPackageSource[] | null) => Promise<EmulatorRegistration>;
  cancelEmulatorPreparation: () => Promise<null>;
}

/**
 * The emulator-package preparation, held by the root so it outlives the settings view that started it:
 * one preparation at a time, one pending cancel.
 */
export class PackagePreparation {
  state: PackagePreparationState = { busy: false, canceling: false, profileId: null, error: null, notice: null, revision: 0 };

  constructor(
    private readonly commands: PreparationCommands,
    private readonly onChange: (state: PackagePreparationState) => void,
  ) {}

  prepare = async (profileId: string, sources: EmulatorPackageSource[] | null): Promise<void> => {
    if (this.state.busy) return;
    this.set({ busy: true, profileId, error: null, notice: null });
    try {
      await this.commands.prepareEmulatorPackages(profileId, sources);
      this.set({ notice: "Emulador registrado. Confira os requisitos do console em Configurações." });
    } catch (failure) {
      const error = normalizeError(failure);
      // A cancel the user asked for is an outcome, not a failure.
      this.set(error.code === "DOWNLOAD_CANCELED" ? { notice: "Preparação cancelada." } : { error });
    } finally {
      this.set({ busy: false, canceling: false, revision: this.state.revision + 1 });
    }
  };

  cancel = async (): Promise<void> => {
    if (!this.state.busy || this.state.canceling) return;
    this.set({ canceling: true });
    try {
      await this.commands.cancelEmulatorPreparation();
    } catch (failure) {
      this.set({ error: normalizeError(failure), canceling: false });
    }
  };

  dismiss = (): void => this.set({ error: null, notice: null });

  private set(change: Partial<PackagePreparationState>): void {
    this.state = { ...this.state, ...change };
    this.onChange(this.state);
  }
}
