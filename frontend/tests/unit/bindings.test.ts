import assert from "node:assert/strict";
import { test } from "node:test";
import {
  BINDINGS_KEY, BindingsStore, CaptureSlot, DEFAULT_BINDINGS, bindButton, bindKey, buttonDisplay, keyDisplay, parseBindings,
  type Bindings,
} from "../../src/bindings";
import type { SettingsStore } from "../../src/storage";

const withKeys = (keys: Partial<Bindings["keyboard"]>): Bindings => ({
  ...DEFAULT_BINDINGS,
  keyboard: { ...DEFAULT_BINDINGS.keyboard, ...keys },
});
const withButtons = (buttons: Partial<Bindings["gamepad"]>): Bindings => ({
  ...DEFAULT_BINDINGS,
  gamepad: { ...DEFAULT_BINDINGS.gamepad, ...buttons },
});

function load(text: string | null | undefined) {
  const warnings: string[] = [];
  return { bindings: parseBindings(text, (message) => warnings.push(message)), warnings };
}

const INVALID = "Atalhos salvos com valor inválido; esses voltaram ao padrão.";
const REPEATS = "Atalhos salvos repetem uma tecla ou um botão; usando os padrões.";
const UNREADABLE = "Não foi possível ler os atalhos salvos; usando os padrões.";

test("loading stored bindings keeps valid values and falls back with the right warnings", () => {
  const cases: [string | null | undefined, Bindings, string[]][] = [
    [null, DEFAULT_BINDINGS, []],
    [undefined, DEFAULT_BINDINGS, [UNREADABLE]],
    ["{not json", DEFAULT_BINDINGS, [UNREADABLE]],
    ["[]", DEFAULT_BINDINGS, [UNREADABLE]],
    ['{"keyboard":{"find":"K"}}', withKeys({ find: "k" }), []],
    ['{"keyboard":{"find":"PageDown","fullscreen":"F2"},"gamepad":{"find":3,"fullscreen":null}}',
      { keyboard: { ...DEFAULT_BINDINGS.keyboard, find: "PageDown", fullscreen: "F2" }, gamepad: { ...DEFAULT_BINDINGS.gamepad, find: 3 } }, []],
    // One warning however many values are wrong; the wrong ones keep their defaults.
    ['{"gamepad":{"find":40,"fullscreen":13,"back":1.5}}', DEFAULT_BINDINGS, [INVALID]],
    ['{"keyboard":{"find":"Tab","up":"","down":7}}', DEFAULT_BINDINGS, [INVALID]],
    ['{"keyboard":{"find":"Escape"}}', DEFAULT_BINDINGS, [INVALID]],
    ['{"keyboard":{"back":"Enter"}}', DEFAULT_BINDINGS, [INVALID]],
    ['{"keyboard":"x"}', DEFAULT_BINDINGS, [INVALID]],
    // The same key after lower-casing: everything stored is dropped.
    ['{"keyboard":{"accept":"X","find":"x"}}', DEFAULT_BINDINGS, [REPEATS]],
    ['{"keyboard":{"find":"q"},"gamepad":{"find":0}}', DEFAULT_BINDINGS, [REPEATS]],
    ['{"gamepad":{"back":null}}', DEFAULT_BINDINGS, [REPEATS]],
    ['{"keyboard":{"find":"Tab","fullscreen":"/"}}', DEFAULT_BINDINGS, [INVALID, REPEATS]],
  ];
  for (const [text, expected, warnings] of cases) {
    assert.deepEqual(load(text), { bindings: expected, warnings }, String(text));
  }
});

test("bindKey refuses unbindable and reserved keys and swaps with the action that had the key", () => {
  const cases: [Bindings, Parameters<typeof bindKey>[1], string, ReturnType<typeof bindKey>][] = [
    [DEFAULT_BINDINGS, "up", "/", { bindings: withKeys({ up: "/", find: "ArrowUp" }), displaced: "find" }],
    [DEFAULT_BINDINGS, "find", "K", { bindings: withKeys({ find: "k" }), displaced: null }],
    [DEFAULT_BINDINGS, "back", "Escape", { bindings: DEFAULT_BINDINGS, displaced: null }],
    [DEFAULT_BINDINGS, "find", "Enter", { error: "Enter fica reservado para Escolher." }],
    [DEFAULT_BINDINGS, "accept", "Escape", { error: "Esc fica reservado para Voltar ou fechar." }],
    [DEFAULT_BINDINGS, "find", " ", { error: "Espaço não pode ser atalho." }],
    [DEFAULT_BINDINGS, "find", "Tab", { error: "Tab não pode ser atalho." }],
    [withKeys({ find: "x" }), "accept", "X", { error: "X é de Buscar jogos, que não pode ficar com Enter." }],
    [withKeys({ find: "x" }), "back", "x", { error: "X é de Buscar jogos, que não pode ficar com Esc." }],
    [withKeys({ accept: "a" }), "find", "a", { bindings: withKeys({ accept: "/", find: "a" }), displaced: "accept" }],
  ];
  for (const [bindings, action, key, expected] of cases) {
    assert.deepEqual(bindKey(bindings, action, key), expected, `${action} ← ${key}`);
  }
});

test("bindButton keeps accept and back bound and moves the displaced action to the old button", () => {
  const cases: [Bindings, Parameters<typeof bindButton>[1], number, ReturnType<typeof bindButton>][] = [
    [DEFAULT_BINDINGS, "find", 12, { error: "O direcional sempre move o foco." }],
    [DEFAULT_BINDINGS, "find", 0, { error: "A é o botão de Escolher, que não pode ficar sem botão." }],
    [withButtons({ find: 3 }), "fullscreen", 3, { bindings: withButtons({ find: null, fullscreen: 3 }), displaced: "find" }],
    [withButtons({ find: 3 }), "find", 0, { bindings: withButtons({ accept: 3, find: 0 }), displaced: "accept" }],
    [DEFAULT_BINDINGS, "accept", 1, { bindings: withButtons({ accept: 1, back: 0 }), displaced: "back" }],
    [DEFAULT_BINDINGS, "fullscreen", 9, { bindings: withButtons({ fullscreen: 9 }), displaced: null }],
  ];
  for (const [bindings, action, index, expected] of cases) {
    assert.deepEqual(bindButton(bindings, action, index), expected, `${action} ← ${index}`);
  }
});

test("key and button display names", () => {
  const keys: [string, string][] = [
    [" ", "Espaço"], ["Escape", "Esc"], ["ArrowUp", "↑"], ["ArrowLeft", "←"], ["Enter", "Enter"],
    ["Backspace", "Backspace"], ["x", "X"], ["/", "/"], ["F11", "F11"],
  ];
  for (const [key, shown] of keys) assert.equal(keyDisplay(key), shown);
  const buttons: [number, string][] = [[0, "A"], [3, "Y"], [9, "Start"], [12, "↑"], [16, "Home"], [17, "Botão 18"]];
  for (const [index, shown] of buttons) assert.equal(buttonDisplay(index), shown);
});

function memoryStore(initial: Record<string, string> = {}, failWrites = false): SettingsStore & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (key) => data[key] ?? null,
    setItem: (key, value) => {
      if (failWrites) throw new Error("quota");
      data[key] = value;
    },
  };
}

test("saving stores the JSON shape, tells subscribers, and holds the value when the write fails", () => {
  const stored = memoryStore();
  const store = new BindingsStore(stored, () => assert.fail("no warning expected"));
  const seen: Bindings[] = [];
  const stop = store.subscribe((value) => seen.push(value));
  const changed = withKeys({ find: "k" });
  store.saveBindings(changed);
  stop();
  store.saveBindings(DEFAULT_BINDINGS);
  assert.deepEqual(JSON.parse(stored.data[BINDINGS_KEY]!), DEFAULT_BINDINGS);
  assert.deepEqual(seen, [changed]);
  assert.deepEqual(new BindingsStore(memoryStore({ [BINDINGS_KEY]: JSON.stringify(changed) }), () => {}).current, changed);

  const warnings: string[] = [];
  const failing = new BindingsStore(memoryStore({}, true), (message) => warnings.push(message));
  failing.saveBindings(changed);
  assert.deepEqual(failing.current, changed);
  assert.deepEqual(warnings, ["Não foi possível salvar os atalhos; eles valem só até fechar o app."]);
});

test("the capture slot is only emptied by the registration that still holds it", () => {
  const slot = new CaptureSlot();
  const first = () => {};
  const second = () => {};
  const unregisterFirst = slot.register(first);
  const unregisterSecond = slot.register(second);
  unregisterFirst();
  assert.equal(slot.get(), second);
  unregisterSecond();
  assert.equal(slot.get(), null);
});
