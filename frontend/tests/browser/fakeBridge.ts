// An in-memory shell for the browser tests, installed before the page's script runs. The test steers it
// from outside through window.__fake: answers per command, held answers released later (in any order),
// failures, events, and scripted runs of answers (a state machine walked one call at a time). With a catalog
// it answers the library's commands itself, as the native side does.

export type FakeAnswer = { value: unknown } | { error: unknown } | "hold";
/** One answer per call, in order; the last one answers every call after it. */
export type FakeScript = FakeAnswer | { sequence: FakeAnswer[] };

export interface FakeConfig {
  marker: boolean;
  answers: Record<string, FakeScript>;
  /** A synthetic catalog of `size` games, followed by the given ones. */
  catalog?: { size?: number; games?: FakeGame[] };
  /** A download queue that the download commands act on. */
  queue?: { jobs: Record<string, unknown>[]; concurrency?: number };
}

/** A catalog game as the fake keeps it: the entry's fields plus what decides its orders. */
export interface FakeGame {
  id: string;
  name: string;
  consoleSlug: string;
  reportedSizeBytes?: number | null;
  coverUrl?: string | null;
  active?: boolean;
  favorite?: boolean;
  installed?: boolean;
  lastPlayedAt?: string | null;
  installedAt?: string | null;
  sourceStatus?: string;
  compatibility?: string;
}

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

/** Runs inside the page: must not refer to anything outside its own body. */
export function installFakeBridge(config: FakeConfig): void {
  type Settle = { resolve: (value: unknown) => void; reject: (reason: unknown) => void; command: string; args: Record<string, unknown> };
  const CONSOLES: [string, string, string][] = [
    ["nes", "NES", "nintendo"], ["fds", "Famicom Disk System", "nintendo"], ["snes", "Super Nintendo", "nintendo"],
    ["sufami", "Sufami Turbo", "nintendo"], ["n64", "Nintendo 64", "nintendo"], ["gb", "Game Boy", "nintendo"],
    ["gbc", "Game Boy Color", "nintendo"], ["gba", "Game Boy Advance", "nintendo"], ["gameandwatch", "Game & Watch", "nintendo"],
    ["virtualboy", "Virtual Boy", "nintendo"], ["psx", "PlayStation 1", "playstation"], ["psp", "PSP", "playstation"],
    ["nds", "Nintendo DS", "nintendo"], ["3ds", "Nintendo 3DS", "nintendo"], ["gamecube", "GameCube", "nintendo"],
    ["wii", "Wii", "nintendo"], ["ps2", "PlayStation 2", "playstation"], ["wiiu", "Wii U", "nintendo"],
    ["switch", "Switch", "nintendo"], ["ps3", "PlayStation 3", "playstation"],
  ];
  const MIB = 1024 * 1024;
  const SIZES = [null, 5 * MIB, 300 * MIB, 3 * 1024 * MIB, 12 * 1024 * MIB];
  const WORDS = ["Aventura", "Ação", "Corrida", "Estrela", "Fúria", "Lenda", "Órbita", "Reino", "Sombra", "Zênite"];
  const normalize = (text: string) => text.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase().replace(/\s+/g, " ").trim();
  type Game = Required<FakeGame> & { searchKey: string; consoleName: string; family: string };
  const synthetic = (index: number): FakeGame => {
    const day = String(1 + (index % 28)).padStart(2, "0");
    return {
      id: `game-${String(index).padStart(6, "0")}`,
      name: `${WORDS[index % 10]} ${WORDS[Math.floor(index / 10) % 10]} ${index}${index % 3 === 0 ? " (Brasil) [!]" : ""}`,
      consoleSlug: CONSOLES[index % 20]![0],
      reportedSizeBytes: SIZES[index % 5]!,
      active: index % 11 !== 10,
      favorite: index % 7 === 0,
      installed: index % 5 === 1,
      lastPlayedAt: index % 4 === 1 ? `2026-02-${day}T12:00:00Z` : null,
      installedAt: index % 5 === 1 ? `2026-01-${day}T12:00:00Z` : null,
    };
  };
  const games: Game[] = [];
  const addGame = (game: FakeGame) => {
    const console = CONSOLES.find(([slug]) => slug === game.consoleSlug) ?? [game.consoleSlug, game.consoleSlug, "nintendo"];
    games.push({
      reportedSizeBytes: null, coverUrl: null, active: true, favorite: false, installed: false, lastPlayedAt: null,
      installedAt: null, sourceStatus: "candidate", compatibility: "untested", ...game,
      searchKey: normalize(game.name), consoleName: console[1], family: console[2],
    });
  };
  for (let index = 0; index < (config.catalog?.size ?? 0); index += 1) addGame(synthetic(index));
  for (const game of config.catalog?.games ?? []) addGame(game);
  const byKey = (a: Game, b: Game) => (a.searchKey < b.searchKey ? -1 : a.searchKey > b.searchKey ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  const lastFirst = (value: (game: Game) => string | number | null, descending: boolean) => (a: Game, b: Game) => {
    const x = value(a);
    const y = value(b);
    if (x === null || y === null) return x === y ? byKey(a, b) : x === null ? 1 : -1;
    if (x === y) return byKey(a, b);
    return (x < y ? -1 : 1) * (descending ? -1 : 1);
  };
  const ORDERS: Record<string, (a: Game, b: Game) => number> = {
    "name-asc": byKey,
    "name-desc": (a, b) => (a.searchKey === b.searchKey ? byKey(a, b) : a.searchKey < b.searchKey ? 1 : -1),
    console: lastFirst((game) => game.consoleName.toLowerCase(), false),
    "size-desc": lastFirst((game) => game.reportedSizeBytes, true),
    "size-asc": lastFirst((game) => game.reportedSizeBytes, false),
    "recently-played": lastFirst((game) => game.lastPlayedAt, true),
    "recently-installed": lastFirst((game) => game.installedAt, true),
  };
  // Each order is computed once, so a query costs one filtering pass.
  const sorted: Record<string, Game[]> = {};
  const BANDS: Record<string, [number, number]> = {
    small: [0, 100 * MIB], medium: [100 * MIB, 1024 * MIB], large: [1024 * MIB, 8192 * MIB], huge: [8192 * MIB, Infinity],
  };
  const entry = (game: Game) => ({
    id: game.id, name: game.name, searchKey: game.searchKey, consoleSlug: game.consoleSlug,
    reportedSizeBytes: game.reportedSizeBytes, coverUrl: game.coverUrl, hasSourceUrl: true, sourceStatus: game.sourceStatus,
    compatibility: game.compatibility, active: game.active, favorite: game.favorite, installed: game.installed,
    lastPlayedAt: game.lastPlayedAt,
  });
  const notFound = { error: { code: "GAME_NOT_FOUND", message: "Jogo não encontrado na biblioteca local." } };
  const queryCatalog = (query: Record<string, unknown>): FakeAnswer => {
    const sort = String(query.sort ?? "name-asc");
    const ordered = (sorted[sort] ??= games.slice().sort(ORDERS[sort]));
    const text = normalize(String(query.query ?? ""));
    const band = query.size ? BANDS[String(query.size)]! : null;
    const matches = ordered.filter((game) =>
      (game.active || query.favoritesOnly === true || game.installed) &&
      (!query.favoritesOnly || game.favorite) &&
      (!query.installedOnly || game.installed) &&
      (!query.consoleSlug || game.consoleSlug === query.consoleSlug) &&
      (!query.family || game.family === query.family) &&
      (!query.installation || game.installed === (query.installation === "installed")) &&
      (!band || (game.reportedSizeBytes !== null && game.reportedSizeBytes >= band[0] && game.reportedSizeBytes < band[1])) &&
      (!text || game.searchKey.includes(text)));
    const page = Number(query.page);
    const pageSize = Number(query.pageSize);
    return { value: {
      items: matches.slice((page - 1) * pageSize, page * pageSize).map(entry),
      total: matches.length,
      totalBytes: matches.reduce((sum, game) => sum + (game.reportedSizeBytes ?? 0), 0),
      page, pageSize,
    } };
  };
  const catalogAnswer = (command: string, args: Record<string, unknown>): FakeAnswer | undefined => {
    if (!config.catalog) return undefined;
    const game = games.find((item) => item.id === args.id);
    switch (command) {
      case "catalog_query": return queryCatalog(args.query as Record<string, unknown>);
      case "catalog_game": return game ? { value: entry(game) } : notFound;
      case "favorite_set":
        if (!game) return notFound;
        game.favorite = Boolean(args.favorite);
        return { value: null };
      case "catalog_consoles":
        return { value: CONSOLES.map(([slug, name, family]) => ({
          slug, name, family, block: 0, emulator: `Emulador ${name}`, expectedWithUrl: 0,
          total: games.filter((item) => item.consoleSlug === slug && item.active).length, withSourceUrl: 0,
        })) };
      case "game_state":
        return game ? { value: { installed: game.installed, canInstall: !game.installed, preparation: null, issue: null, history: [] } } : notFound;
      default: return undefined;
    }
  };
  const calls: FakeCall[] = [];
  const answers: Record<string, FakeScript> = { ...config.answers };
  const held: Record<string, Settle[]> = {};
  /** Milliseconds the fake itself spent answering, per command: the benchmark subtracts them. */
  const spent: Record<string, number[]> = {};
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

  const queue = config.queue ? { jobs: config.queue.jobs.map((job) => ({ ...job })), concurrency: config.queue.concurrency ?? 2 } : null;
  let enqueued = 0;
  const queueAnswer = (command: string, args: Record<string, unknown>): FakeAnswer | undefined => {
    if (!queue || !command.startsWith("download_")) return undefined;
    const job = queue.jobs.find((item) => item.id === args.id);
    const setStatus = (status: string) => {
      if (!job) return { error: { code: "JOB_NOT_FOUND", message: "Download não encontrado." } };
      job.status = status;
      return { value: null };
    };
    const finished = (item: Record<string, unknown>) => item.status === "ready" || item.status === "canceled";
    // The native side counts a move's index among the unfinished jobs.
    const moveTo = (index: number) => {
      const open = queue.jobs.filter((item) => !finished(item) && item !== job);
      open.splice(Math.min(index, open.length), 0, job!);
      queue.jobs = [...open, ...queue.jobs.filter(finished)];
      return { value: null };
    };
    const remove = (keep: (item: Record<string, unknown>) => boolean) => {
      const before = queue.jobs.length;
      queue.jobs = queue.jobs.filter(keep);
      return { value: before - queue.jobs.length };
    };
    switch (command) {
      case "download_list": return { value: { jobs: queue.jobs.map((item) => ({ ...item })), concurrency: queue.concurrency, sessions: [] } };
      case "download_pause": return setStatus("paused");
      case "download_resume": return setStatus("queued");
      case "download_cancel": return setStatus("canceled");
      case "download_refresh": return job ? { value: job } : setStatus("");
      case "download_prioritize": return job ? moveTo(0) : setStatus("");
      case "download_move": return job ? moveTo(Number(args.index)) : setStatus("");
      case "download_remove": return remove((item) => !(args.ids as string[]).includes(String(item.id)));
      case "download_clear": return remove((item) => !(args.statuses as string[]).includes(String(item.status)));
      case "download_concurrency_set":
        queue.concurrency = Number(args.value);
        return { value: null };
      case "download_enqueue": {
        const added = {
          id: `new-${++enqueued}`, gameId: args.id, status: "queued", downloadedBytes: 0, totalBytes: null, bytesPerSecond: 0, error: null,
          name: `Jogo ${String(args.id)}`, consoleSlug: "nes", coverUrl: null, addedAt: new Date().toISOString(), updatedAt: new Date().toISOString(),
        };
        queue.jobs.push(added);
        return { value: added };
      }
      default: return undefined;
    }
  };

  const builtIn = (command: string, args: Record<string, unknown>): FakeAnswer | undefined => {
    const fromCatalog = catalogAnswer(command, args) ?? queueAnswer(command, args);
    if (fromCatalog) return fromCatalog;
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
        const settle = { resolve, reject, command, args };
        const started = performance.now();
        const answer = scripted(command) ?? builtIn(command, args) ?? { error: `Command ${command} not allowed by ACL` };
        (spent[command] ??= []).push(performance.now() - started);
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
    /** Settles a held call of a command (the oldest unless told), with the answer or, without one, the built-in answer. */
    release(command: string, answer?: FakeAnswer, position = 0) {
      const settle = held[command]?.splice(position, 1)[0];
      if (!settle) throw new Error(`no held call of ${command}`);
      answerWith(answer ?? builtIn(command, settle.args) ?? { value: null }, settle);
    },
    /** The catalog's games, for tests that change them between calls. */
    games,
    spent,
    queue,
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
