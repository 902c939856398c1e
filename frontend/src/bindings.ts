import { consoleWarn, pageStore, readSetting, writeSetting, type SettingsStore, type Warn } from "./storage";

export const ACTIONS = ["accept", "back", "find", "fullscreen", "up", "down", "left", "right"] as const;
export const BUTTON_ACTIONS = ["accept", "back", "find", "fullscreen"] as const;
export type Action = (typeof ACTIONS)[number];
export type ButtonAction = (typeof BUTTON_ACTIONS)[number];

export interface Bindings {
  keyboard: Record<Action, string>;
  gamepad: Record<ButtonAction, number | null>;
}

export const ACTION_LABELS: Record<Action, string> = {
  accept: "Escolher",
  back: "Voltar ou fechar",
  find: "Buscar jogos",
  fullscreen: "Tela cheia",
  up: "Mover para cima",
  down: "Mover para baixo",
  left: "Mover para a esquerda",
  right: "Mover para a direita",
};

export const DEFAULT_BINDINGS: Bindings = {
  keyboard: {
    accept: "Enter", back: "Escape", find: "/", fullscreen: "F11",
    up: "ArrowUp", down: "ArrowDown", left: "ArrowLeft", right: "ArrowRight",
  },
  gamepad: { accept: 0, back: 1, find: null, fullscreen: null },
};

export const BINDINGS_KEY = "launcher.bindings";

const UNBINDABLE_KEYS: ReadonlySet<string> = new Set([
  "Tab", " ", "Shift", "Control", "Alt", "Meta", "CapsLock", "Fn", "FnLock", "Dead", "Process", "Unidentified",
  "ContextMenu",
]);
/** Enter and Escape keep working in buttons and dialogs, so only their own action may hold them. */
const RESERVED_KEYS: Record<string, Action> = { Escape: "back", Enter: "accept" };
const KEY_DISPLAY: Record<string, string> = {
  " ": "Espaço", Escape: "Esc", ArrowUp: "↑", ArrowDown: "↓", ArrowLeft: "←", ArrowRight: "→",
};
const BUTTON_DISPLAY = ["A", "B", "X", "Y", "LB", "RB", "LT", "RT", "Select", "Start", "L3", "R3", "↑", "↓", "←", "→", "Home"];

export function normalizeKey(key: string): string {
  return key.length === 1 ? key.toLowerCase() : key;
}

export function keyDisplay(key: string): string {
  return KEY_DISPLAY[key] ?? (key.length === 1 ? key.toUpperCase() : key);
}

export function buttonDisplay(index: number): string {
  return BUTTON_DISPLAY[index] ?? `Botão ${index + 1}`;
}

const isDpad = (index: number) => index >= 12 && index <= 15;
const reservedFor = (key: string, action: Action) => RESERVED_KEYS[key] !== undefined && RESERVED_KEYS[key] !== action;

function storedKey(value: unknown, action: Action): string | undefined {
  if (typeof value !== "string" || value === "") return undefined;
  const key = normalizeKey(value);
  return UNBINDABLE_KEYS.has(key) || reservedFor(key, action) ? undefined : key;
}

function storedButton(value: unknown): number | null | undefined {
  if (value === null) return null;
  return Number.isInteger(value) && (value as number) >= 0 && (value as number) <= 31 && !isDpad(value as number)
    ? (value as number)
    : undefined;
}

function hasRepeats(values: unknown[]): boolean {
  const present = values.filter((value) => value !== null);
  return new Set(present).size !== present.length;
}

function objectMember(value: Record<string, unknown>, name: string): Record<string, unknown> | null | undefined {
  const member = value[name];
  if (member === undefined) return null;
  return typeof member === "object" && member !== null && !Array.isArray(member)
    ? (member as Record<string, unknown>)
    : undefined;
}

/** Reads stored bindings text (null: nothing stored, undefined: storage failed) into a value that keeps every rule. */
export function parseBindings(text: string | null | undefined, warn: Warn): Bindings {
  if (text === null) return DEFAULT_BINDINGS;
  let stored: unknown;
  try {
    if (text === undefined) throw new Error("unreadable");
    stored = JSON.parse(text);
    if (typeof stored !== "object" || stored === null || Array.isArray(stored)) throw new Error("not an object");
  } catch {
    warn("Não foi possível ler os atalhos salvos; usando os padrões.");
    return DEFAULT_BINDINGS;
  }
  const record = stored as Record<string, unknown>;
  const keyboard = objectMember(record, "keyboard");
  const gamepad = objectMember(record, "gamepad");
  let invalid = keyboard === undefined || gamepad === undefined;
  const result: Bindings = { keyboard: { ...DEFAULT_BINDINGS.keyboard }, gamepad: { ...DEFAULT_BINDINGS.gamepad } };
  for (const action of ACTIONS) {
    const value = keyboard?.[action];
    if (value === undefined) continue;
    const key = storedKey(value, action);
    if (key === undefined) invalid = true;
    else result.keyboard[action] = key;
  }
  for (const action of BUTTON_ACTIONS) {
    const value = gamepad?.[action];
    if (value === undefined) continue;
    const button = storedButton(value);
    if (button === undefined) invalid = true;
    else result.gamepad[action] = button;
  }
  if (invalid) warn("Atalhos salvos com valor inválido; esses voltaram ao padrão.");
  if (
    hasRepeats(Object.values(result.keyboard)) ||
    hasRepeats(Object.values(result.gamepad)) ||
    result.gamepad.accept === null ||
    result.gamepad.back === null
  ) {
    warn("Atalhos salvos repetem uma tecla ou um botão; usando os padrões.");
    return DEFAULT_BINDINGS;
  }
  return result;
}

export type BindResult<A extends string> = { bindings: Bindings; displaced: A | null } | { error: string };

export function bindKey(bindings: Bindings, action: Action, rawKey: string): BindResult<Action> {
  const key = normalizeKey(rawKey);
  if (UNBINDABLE_KEYS.has(key)) return { error: `${keyDisplay(key)} não pode ser atalho.` };
  if (reservedFor(key, action)) {
    return { error: `${keyDisplay(key)} fica reservado para ${ACTION_LABELS[RESERVED_KEYS[key]!]}.` };
  }
  const oldKey = bindings.keyboard[action];
  const other = ACTIONS.find((candidate) => candidate !== action && bindings.keyboard[candidate] === key) ?? null;
  if (other && reservedFor(oldKey, other)) {
    return {
      error: `${keyDisplay(key)} é de ${ACTION_LABELS[other]}, que não pode ficar com ${keyDisplay(oldKey)}.`,
    };
  }
  const keyboard = { ...bindings.keyboard, [action]: key };
  if (other) keyboard[other] = oldKey;
  return { bindings: { ...bindings, keyboard }, displaced: other };
}

export function bindButton(bindings: Bindings, action: ButtonAction, index: number): BindResult<ButtonAction> {
  if (isDpad(index)) return { error: "O direcional sempre move o foco." };
  const oldButton = bindings.gamepad[action];
  const other = BUTTON_ACTIONS.find((candidate) => candidate !== action && bindings.gamepad[candidate] === index) ?? null;
  if (other && oldButton === null && (other === "accept" || other === "back")) {
    return { error: `${buttonDisplay(index)} é o botão de ${ACTION_LABELS[other]}, que não pode ficar sem botão.` };
  }
  const gamepad = { ...bindings.gamepad, [action]: index };
  if (other) gamepad[other] = oldButton;
  return { bindings: { ...bindings, gamepad }, displaced: other };
}

export function sameBindings(a: Bindings, b: Bindings): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** The stored bindings, or the defaults where nothing usable is stored. */
export function loadBindings(store: SettingsStore, warn: Warn): Bindings {
  return parseBindings(readSetting(store, BINDINGS_KEY), warn);
}

/** The one current value for the whole page, with the parts of the page that follow it. */
export class BindingsStore {
  private listeners = new Set<(bindings: Bindings) => void>();
  current: Bindings;

  constructor(private readonly store: SettingsStore, private readonly warn: Warn) {
    this.current = loadBindings(store, warn);
  }

  saveBindings(bindings: Bindings): void {
    this.current = bindings;
    writeSetting(this.store, BINDINGS_KEY, JSON.stringify(bindings),
      "Não foi possível salvar os atalhos; eles valem só até fechar o app.", this.warn);
    for (const listener of this.listeners) listener(bindings);
  }

  subscribe(listener: (bindings: Bindings) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

/** The controller capture slot: while filled, the next newly pressed button goes to it instead of an action. */
export class CaptureSlot {
  private holder: ((button: number) => void) | null = null;

  register(capture: (button: number) => void): () => void {
    this.holder = capture;
    return () => {
      if (this.holder === capture) this.holder = null;
    };
  }

  get(): ((button: number) => void) | null {
    return this.holder;
  }
}

let pageBindings: BindingsStore | null = null;
/** Loaded once, on first use after the script starts. */
export function bindingsStore(): BindingsStore {
  pageBindings ??= new BindingsStore(pageStore(), consoleWarn);
  return pageBindings;
}
export const gamepadCapture = new CaptureSlot();
