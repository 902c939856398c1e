import { useState } from "preact/hooks";
import { commandClient } from "../commands";
import { PackagePreparation, type PackagePreparationState } from "../packagePreparation";

export interface PackagePreparationView extends PackagePreparationState {
  prepare: PackagePreparation["prepare"];
  cancel: PackagePreparation["cancel"];
  dismiss: PackagePreparation["dismiss"];
}

export function usePackagePreparation(): PackagePreparationView {
  const [runner] = useState(() => new PackagePreparation(commandClient, (state) => setState(state)));
  const [state, setState] = useState(runner.state);
  return { ...state, prepare: runner.prepare, cancel: runner.cancel, dismiss: runner.dismiss };
}
