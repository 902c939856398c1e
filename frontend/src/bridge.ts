// The page's side of the bridge described in bridge-contract.md.

export interface Bridge {
  invoke(command: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
  registerCallback(fn: (value: unknown) => void): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, value: unknown): void;
}

declare global {
  interface Window {
    __LAUNCHER_SHELL__?: unknown;
    __LAUNCHER_BRIDGE__?: Bridge;
  }
}

/** Read once: the shell sets its marker before any page script runs. */
export const inShell: boolean = typeof window !== "undefined" && Boolean(window.__LAUNCHER_SHELL__);

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__LAUNCHER_BRIDGE__;
  if (!bridge) return Promise.reject("Launcher bridge is not available");
  return bridge.invoke(command, args) as Promise<T>;
}

export function bridgeCallbacks(): Pick<Bridge, "registerCallback" | "unregisterCallback"> | undefined {
  return window.__LAUNCHER_BRIDGE__;
}
