import { bridgeCallbacks, invoke } from "./bridge";

export type EventName = "download-progress" | "session-changed" | "library-changed" | "runtime-resync";
export type Unlisten = () => void;
export type Listen = (event: EventName, handler: (payload: unknown) => void) => Promise<Unlisten>;

interface Envelope {
  event: string;
  id: number;
  payload: unknown;
}

/** Subscribes through the shell; resolves to the function that ends the subscription. */
export const listen: Listen = async (event, handler) => {
  const callbacks = bridgeCallbacks();
  if (!callbacks) throw "Launcher bridge is not available";
  const callbackId = callbacks.registerCallback((value) => handler((value as Envelope).payload));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: callbackId });
  } catch (failure) {
    callbacks.unregisterCallback(callbackId);
    throw failure;
  }
  return () => {
    callbacks.unregisterCallback(callbackId);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
};
