import { useEffect, useRef, useState } from "preact/hooks";
import { inShell } from "../bridge";
import { commandClient } from "../commands";
import { listen } from "../events";
import { RuntimeSnapshot, type SnapshotState } from "../runtimeSnapshot";

const watchFocus = (handler: () => void) => {
  window.addEventListener("focus", handler);
  return () => window.removeEventListener("focus", handler);
};

export interface RuntimeSnapshotView extends SnapshotState {
  refresh: () => Promise<void>;
  clearError: () => void;
  clearNotice: () => void;
}

/** One RuntimeSnapshot per reload callback; outside the shell it never starts and the snapshot stays null. */
export function useRuntimeSnapshot(reload: () => void): RuntimeSnapshotView {
  const [state, setState] = useState<SnapshotState>({ snapshot: null, error: null, notice: null });
  const runtime = useRef<RuntimeSnapshot | null>(null);
  useEffect(() => {
    if (!inShell) return;
    const current = new RuntimeSnapshot({ listDownloads: commandClient.listDownloads, listen, watchFocus }, reload, setState);
    runtime.current = current;
    setState(current.state);
    current.start();
    return () => current.stop();
  }, [reload]);
  return {
    ...state,
    refresh: () => runtime.current?.refresh() ?? Promise.resolve(),
    clearError: () => runtime.current?.clearError(),
    clearNotice: () => runtime.current?.clearNotice(),
  };
}
