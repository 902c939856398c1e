// An in-memory shell for the browser tests, installed before the page's script runs. The test steers it
// from outside through window.__fake: answers per command, held answers released later (in any order),
// failures, events, and scripted runs of answers (a state machine walked one call at a time).

export type FakeAnswer = { value: unknown } | { error: unknown } | "hold";
/** One answer per call, in order; the last one answers every call after it. */
export type FakeScript = FakeAnswer | { sequence: FakeAnswer[] };

export interface FakeConfig {
  marker: boolean;
  answers: Record<string, FakeScript>;
}

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

/** Runs inside the page: must not refer to anything outside its own body. */
export function installFakeBridge(config: FakeConfig): void {
  type Settle = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };
  const calls: FakeCall[] = [];
  const answers: Record<string, FakeScript> = { ...config.answers };
  const held: Record<string, Settle[]> = {};
  const callbacks = new Map<number, (value: unknown) => void>();
  const listeners: { event: string; handler: number; eventId: number }[] = [];
  let nextId = 1;

  const answerWith = (answer: FakeAnswer, settle: Settle) => {
    if (answer === "hold") return;
    if ("error" in answer) settle.reject(answer.error);
    // A fresh copy each time, as a reply parsed from the wire would be.
    else settle.resolve(answer.value === undefined ? undefined : JSON.parse(JSON.stringify(answer.value)));
  };

  const scripted = (command: string): FakeAnswer | undefined => {
    const script = answers[command];
    if (script === undefined || script === "hold" || !("sequence" in script)) return script;
    return script.sequence.length > 1 ? script.sequence.shift() : script.sequence[0];
  };

  const builtIn = (command: string, args: Record<string, unknown>): FakeAnswer | undefined => {
    if (command === "plugin:event|listen") {
      const eventId = nextId++;
      listeners.push({ event: String(args.event), handler: Number(args.handler), eventId });
      return { value: eventId };
    }
    if (command === "plugin:event|unlisten") {
      const index = listeners.findIndex((listener) => listener.eventId === args.eventId);
      if (index >= 0) listeners.splice(index, 1);
      return { value: null };
    }
    return undefined;
  };

  const bridge = {
    invoke(command: string, args: Record<string, unknown>) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      return new Promise((resolve, reject) => {
        const settle = { resolve, reject };
        const answer = scripted(command) ?? builtIn(command, args) ?? { error: `Command ${command} not allowed by ACL` };
        if (answer === "hold") (held[command] ??= []).push(settle);
        else answerWith(answer, settle);
      });
    },
    registerCallback(fn: (value: unknown) => void) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
    runCallback(id: number, value: unknown) {
      callbacks.get(id)?.(value);
    },
  };

  const fake = {
    calls,
    answers,
    /** Settles the oldest held call of a command. */
    release(command: string, answer: FakeAnswer) {
      const settle = held[command]?.shift();
      if (!settle) throw new Error(`no held call of ${command}`);
      answerWith(answer, settle);
    },
    heldCount: (command: string) => held[command]?.length ?? 0,
    emit(event: string, payload: unknown) {
      for (const listener of listeners.filter((item) => item.event === event)) {
        bridge.runCallback(listener.handler, { event, id: listener.eventId, payload });
      }
    },
    listenerCount: () => listeners.length,
  };

  Object.assign(window, { __fake: fake, __LAUNCHER_BRIDGE__: bridge });
  if (config.marker) Object.assign(window, { __LAUNCHER_SHELL__: true });
}
