// The store: connection settings and their place in browser storage, the client of the
// selected bot, the five-second poll and every piece of engine data the views show.
// Views read it, call its actions, are repainted through `subscribe` and tell each other
// what happened through its hub (`emit`/`on`), so that no view imports another.

import { Api } from './api.js';

export const DEFAULT_SETTINGS = Object.freeze({
  host: '127.0.0.1',
  livePort: 8797,
  simPort: 8798,
  token: '',
  refreshSeconds: 5,
  remote: null,
});

// What the page calls prices on a stand-in exchange (`market` "test" in the status).
export const TEST_PRICES = 'made-up prices from the test exchange';

// The start command of a mode when no engine has told its own yet.
export const GENERIC_START = Object.freeze({
  paper: 'quillmoor-engine --mode paper',
  live: 'quillmoor-engine --mode live --confirm-live',
});

// What goes through the store's hub. `changed`: the store's data moved and every view
// repaints (listeners get the store); `draftDropped`: the unsent Controls changes are void
// (the bot was switched); `testSettings`: settings the Backtest view runs at once.
export const TOPICS = Object.freeze({ changed: 'changed', draftDropped: 'draft dropped', testSettings: 'test these settings' });
const KNOWN_TOPICS = new Set(Object.values(TOPICS));

const RANGES = ['all', '1d', '1w', '1m'];
const RANGE_SECONDS = { '1d': 86400, '1w': 7 * 86400, '1m': 30 * 86400 };
const STILL_ANSWERING = 'The bot is still answering — it did not stop.';

function memoryStorage() {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
  };
}

function readJson(storage, key) {
  try {
    const text = storage.getItem(key);
    return text === null || text === undefined ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

function writeJson(storage, key, value) {
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or refused: the page goes on with what it holds
  }
}

const isPort = (v) => Number.isInteger(v) && v > 0 && v < 65536;
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Stored settings are laid over the defaults key by key; a value of the wrong kind keeps
// the default, so a damaged entry cannot break the page.
export function loadSettings(stored) {
  const s = { ...DEFAULT_SETTINGS };
  if (!isObject(stored)) return s;
  if (typeof stored.host === 'string') s.host = stored.host;
  if (isPort(stored.livePort)) s.livePort = stored.livePort;
  if (isPort(stored.simPort)) s.simPort = stored.simPort;
  if (typeof stored.token === 'string') s.token = stored.token;
  if (typeof stored.refreshSeconds === 'number' && Number.isFinite(stored.refreshSeconds) && stored.refreshSeconds >= 0)
    s.refreshSeconds = stored.refreshSeconds;
  if (isObject(stored.remote) && typeof stored.remote.url === 'string')
    s.remote = { url: stored.remote.url, token: typeof stored.remote.token === 'string' ? stored.remote.token : '' };
  return s;
}

// The host part of what the user typed: no scheme, no port, no path.
export function bareHost(text) {
  let h = String(text ?? '').trim();
  if (h === '') return '127.0.0.1';
  h = h.replace(/^https?:\/\//i, '');
  h = h.split(/[:/]/)[0];
  return h === '' ? '127.0.0.1' : h;
}

function emptyTotals() {
  return { count: 0, net_pnl: 0, wins: 0, losses: 0 };
}

const list = (v) => (Array.isArray(v) ? v : []);

export class Store {
  // deps: storage (getItem/setItem), now() in ms, sleep(ms), setInterval/clearInterval;
  // the page uses the browser's own, tests pass their own.
  constructor(deps = {}) {
    this.storage = deps.storage ?? globalThis.localStorage ?? memoryStorage();
    this.now = deps.now ?? (() => Date.now());
    this.sleep = deps.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
    this.setInterval = deps.setInterval ?? ((fn, ms) => setInterval(fn, ms));
    this.clearInterval = deps.clearInterval ?? ((id) => clearInterval(id));

    this.settings = loadSettings(readJson(this.storage, 'qm.settings'));
    const mode = readJson(this.storage, 'qm.tradingMode');
    this.mode = mode === 'live' ? 'live' : 'paper';
    const range = readJson(this.storage, 'qm.equityRange');
    this.equityRange = RANGES.includes(range) ? range : 'all';

    this.presets = null;
    this.busy = false;
    this.startingEngine = false;
    // Per bot: the desktop program runs its engine, which does not listen yet.
    this.launching = { paper: false, live: false };
    this.pollFailures = 0;
    this.reached = false; // a bot has answered since the page loaded
    this._clearBotData();
    this.api = new Api(this.baseUrl(), this.currentToken());

    this._listeners = new Map(); // topic → listeners
    this._timer = null;
    this._stopping = false;
    this._inflight = null; // the running refresh
    this._queued = null; // the refresh that runs when it ends
    this._gen = 0; // bumped by every bot switch; replies of an older one are dropped
  }

  _clearBotData() {
    this.status = null;
    this.config = null;
    this.schema = null;
    this.equity = null;
    this.positions = [];
    this.orders = [];
    this.grid = {};
    this.trades = [];
    this.tradeTotals = emptyTotals();
    this.events = [];
    this.connected = false;
    this.lastError = null;
    this._errFromPoll = false;
    this.stoppedByUser = false;
    this.crashed = null; // { log } once the desktop program saw the engine end on its own
  }

  // What a bot that no longer runs cannot vouch for: the connection, its status and what
  // it holds. Settings, trades and the equity stay on screen.
  _dropLiveData() {
    this.connected = false;
    this.status = null;
    this.positions = [];
    this.orders = [];
    this.grid = {};
  }

  get isRemote() {
    const r = this.settings.remote;
    return !!r && typeof r.url === 'string' && r.url !== '';
  }
  get isSimBot() {
    return this.mode === 'paper';
  }
  get isPaused() {
    return !!this.status?.paused;
  }
  // The bot trades on a stand-in exchange whose prices are made up.
  get testMarket() {
    return this.status?.market === 'test';
  }

  // The command that starts the bot of `mode` again, as its engine last told it (kept in
  // browser storage for when no engine answers); null when none was seen yet.
  startCommand(mode = this.mode) {
    const kept = readJson(this.storage, 'qm.startCommand');
    const command = isObject(kept) ? kept[mode === 'live' ? 'live' : 'paper'] : undefined;
    return typeof command === 'string' && command !== '' ? command : null;
  }

  _keepStartCommand(command) {
    if (this.isRemote || typeof command !== 'string' || command === '' || command === this.startCommand()) return;
    const kept = readJson(this.storage, 'qm.startCommand');
    writeJson(this.storage, 'qm.startCommand', { ...(isObject(kept) ? kept : {}), [this.isSimBot ? 'paper' : 'live']: command });
  }

  // The selected bot is not answering because its engine is still being started.
  get isLaunching() {
    return !this.connected && (this.startingEngine || !!this.launching[this.mode]);
  }
  // What a view shows while it has nothing from the bot yet.
  get waitingText() {
    return this.isLaunching
      ? `The ${this.isSimBot ? 'simulation' : 'live'} bot is starting and reaching Kraken…`
      : 'Waiting for the bot…';
  }

  // Takes in the desktop program's endpoints: which engines run without listening yet.
  noteEngines(info) {
    const starting = (e) => e?.running === true && !Number.isInteger(e?.port);
    const launching = { paper: starting(info?.sim), live: starting(info?.live) };
    if (launching.paper === this.launching.paper && launching.live === this.launching.live) return;
    this.launching = launching;
    this.emit();
  }

  // The selected bot's engine ended without being asked to: polling stops and what it
  // showed is dropped, as after a stop, until it is started again.
  markCrashed(log) {
    this.stop();
    this._gen += 1;
    this.crashed = { log: typeof log === 'string' ? log : '' };
    this._dropLiveData();
    if (this._errFromPoll) {
      this.lastError = null;
      this._errFromPoll = false;
    }
    this.emit();
  }

  // ---- The hub -----------------------------------------------------------------------

  // Calls `listener(detail)` on every `emit` of `topic` (one of TOPICS); returns what stops it.
  on(topic, listener) {
    if (!KNOWN_TOPICS.has(topic)) throw new Error(`no such topic: ${topic}`);
    this._listeners.set(topic, [...(this._listeners.get(topic) ?? []), listener]);
    return () => {
      this._listeners.set(topic, (this._listeners.get(topic) ?? []).filter((l) => l !== listener));
    };
  }

  // Calls the listeners of `topic` with `detail`; with no topic, every repaint with the store.
  emit(topic = TOPICS.changed, detail = topic === TOPICS.changed ? this : undefined) {
    if (!KNOWN_TOPICS.has(topic)) throw new Error(`no such topic: ${topic}`);
    for (const l of [...(this._listeners.get(topic) ?? [])]) l(detail);
  }

  subscribe(listener) {
    return this.on(TOPICS.changed, listener);
  }

  currentToken() {
    return this.isRemote ? this.settings.remote.token ?? '' : this.settings.token;
  }

  remoteBase(mode) {
    return String(this.settings.remote?.url ?? '').replace(/\/+$/, '') + (mode === 'live' ? '/live' : '/paper');
  }

  _baseFor(mode) {
    if (this.isRemote) return this.remoteBase(mode);
    const port = mode === 'live' ? this.settings.livePort : this.settings.simPort;
    return `http://${bareHost(this.settings.host)}:${port}`;
  }

  baseUrl() {
    return this._baseFor(this.mode);
  }

  otherApi() {
    return new Api(this._baseFor(this.mode === 'live' ? 'paper' : 'live'), this.currentToken());
  }

  saveSettings(patch) {
    this.settings = loadSettings({ ...this.settings, ...patch });
    writeJson(this.storage, 'qm.settings', this.settings);
    this.api.baseUrl = this.baseUrl();
    this.api.token = this.currentToken();
  }

  setMode(mode) {
    mode = mode === 'live' ? 'live' : 'paper';
    if (mode === this.mode) return;
    this.mode = mode;
    this._gen += 1;
    writeJson(this.storage, 'qm.tradingMode', mode);
    this._clearBotData();
    this.api.baseUrl = this.baseUrl();
    this.api.token = this.currentToken();
    this.emit();
    this.start();
  }

  // ---- The poll ----------------------------------------------------------------------

  start() {
    this.stop();
    this._stopping = false;
    this.refresh(true);
    const secs = this.settings.refreshSeconds > 0 ? this.settings.refreshSeconds : 5;
    this._timer = this.setInterval(() => this.refresh(), secs * 1000);
  }

  stop() {
    if (this._timer !== null) this.clearInterval(this._timer);
    this._timer = null;
  }

  // One poll of the selected bot. While one runs, a timer tick returns at once; with
  // `queue` (after an action, a switch or a Refresh) one more poll runs as soon as it ends.
  refresh(queue = false) {
    if (this._stopping) return Promise.resolve();
    if (this._inflight) {
      if (!queue) return Promise.resolve();
      if (!this._queued) {
        this._queued = this._inflight.then(() => {
          this._queued = null;
          return this.refresh(true);
        });
      }
      return this._queued;
    }
    this._inflight = this._poll().finally(() => {
      this._inflight = null;
    });
    return this._inflight;
  }

  async _poll() {
    const gen = this._gen;
    const api = this.api;
    const current = () => gen === this._gen;
    let status;
    let cfg;
    try {
      [status, cfg] = await Promise.all([api.status(), api.config()]);
    } catch (e) {
      if (current()) {
        this.pollFailures += 1;
        this.connected = false;
        // An action's message stays until dismissed: the poll's own failure is only the badge.
        if (this.lastError === null || this._errFromPoll) {
          this.lastError = e?.message ?? String(e);
          this._errFromPoll = true;
        }
      }
      this.emit();
      return;
    }
    if (!current()) {
      this.emit();
      return;
    }
    this.status = status;
    this._keepStartCommand(status?.start_command);
    const { config = null, ...schema } = isObject(cfg) ? cfg : {};
    this.config = config;
    this.schema = schema;

    const take = (promise, store) => promise.then((v) => current() && store(v ?? {}), () => {});
    const jobs = [
      take(api.positions(), (p) => {
        this.positions = list(p.positions);
        this.orders = list(p.orders);
        this.grid = isObject(p.grid) ? p.grid : {};
      }),
      take(api.trades(500), (t) => {
        this.trades = list(t.trades);
        this.tradeTotals = {
          count: t.count ?? 0,
          net_pnl: t.net_pnl ?? 0,
          wins: t.wins ?? 0,
          losses: t.losses ?? 0,
        };
      }),
      take(api.equity(5000), (q) => {
        this.equity = q;
      }),
      take(api.events(80), (e) => {
        this.events = list(e.events);
      }),
    ];
    if (this.presets === null) jobs.push(take(api.presets(), (p) => { this.presets = p; }));
    await Promise.all(jobs);
    if (current()) {
      this.connected = true;
      this.reached = true;
      this.stoppedByUser = false;
      this.crashed = null;
      this.launching = { ...this.launching, [this.mode]: false };
      if (this._errFromPoll) {
        this.lastError = null;
        this._errFromPoll = false;
      }
    }
    this.emit();
  }

  // ---- Actions -----------------------------------------------------------------------

  setActionError(error) {
    this.lastError = error?.message ?? String(error);
    this._errFromPoll = false;
    this.emit();
  }

  async act(operation) {
    this.busy = true;
    this.emit();
    try {
      const result = await operation(this.api);
      await this.refresh(true);
      return result;
    } catch (e) {
      this.setActionError(e);
      throw e;
    } finally {
      this.busy = false;
      this.emit();
    }
  }

  pause() { return this.act((api) => api.pause()); }
  resume() { return this.act((api) => api.resume()); }
  tickNow() { return this.act((api) => api.tickNow()); }
  patch(fields) { return this.act((api) => api.patchConfig(fields)); }
  applyPreset(name, reset = false) { return this.act((api) => api.applyPreset(name, reset)); }
  reset(patch = {}) { return this.act((api) => api.reset(patch)); }

  async reconnect() {
    // A stopped bot (by the user or on its own) is only probed: its poll restarts once it answers.
    if (!this.stoppedByUser && !this.crashed) {
      await this.refresh(true);
      return this.connected;
    }
    try {
      await this.api.status();
    } catch {
      this.emit();
      return false;
    }
    this.stoppedByUser = false;
    this.crashed = null;
    this.start();
    return true;
  }

  // Stops the selected engine for good and confirms it by probing /status. Its outcome
  // applies only to the bot it stopped: a switch meanwhile leaves the new bot alone.
  async shutdown(tries = 12, waitMs = 500) {
    const gen = this._gen;
    const api = new Api(this.api.baseUrl, this.api.token);
    this._stopping = true;
    this.busy = true;
    this.emit();
    try {
      try {
        await api.shutdown();
      } catch (e) {
        if (e?.status) throw e;
      }
      let gone = false;
      for (let i = 0; i < tries && !gone; i++) {
        await this.sleep(waitMs);
        try {
          await api.status();
        } catch {
          gone = true;
        }
      }
      if (!gone) throw new Error(STILL_ANSWERING);
      if (gen === this._gen) {
        this.stop();
        this.stoppedByUser = true;
        this.crashed = null;
        this._dropLiveData();
        this.lastError = null;
        this._errFromPoll = false;
      }
      return true;
    } catch (e) {
      if (gen === this._gen) {
        this._stopping = false;
        this.setActionError(e);
      }
      throw e;
    } finally {
      this.busy = false;
      this.emit();
    }
  }

  // ---- Equity window and trade statistics --------------------------------------------

  setEquityRange(range) {
    if (!RANGES.includes(range)) return;
    this.equityRange = range;
    writeJson(this.storage, 'qm.equityRange', range);
    this.emit();
  }

  equityCutoff() {
    const span = RANGE_SECONDS[this.equityRange];
    return span === undefined ? null : this.now() / 1000 - span;
  }

  equityPoints() {
    const reply = this.equity;
    if (!isObject(reply) || !Array.isArray(reply.equity)) return [];
    const base = reply.start ?? this.status?.start ?? 0;
    const cutoff = this.equityCutoff();
    const inside = (t) => cutoff === null || t >= cutoff;
    const points = [];
    for (const pair of reply.equity) {
      if (!Array.isArray(pair) || !inside(pair[0])) continue;
      points.push({ t: pair[0], v: pair[1] - base, live: false });
    }
    const now = reply.now;
    if (Array.isArray(now) && inside(now[0])) {
      const last = points[points.length - 1];
      const v = now[1] - base;
      if (!last || now[0] > last.t || Math.abs(v - last.v) > 1e-9) {
        points.push({ t: last ? Math.max(now[0], last.t + 1) : now[0], v, live: this.positions.length > 0 });
      }
    }
    return points;
  }

  windowTrades() {
    const cutoff = this.equityCutoff();
    return this.trades
      .filter((t) => t && t.closed_t !== null && t.closed_t !== undefined && (cutoff === null || t.closed_t >= cutoff))
      .reverse()
      .sort((a, b) => a.closed_t - b.closed_t);
  }

  tradeStats() {
    const trades = this.windowTrades();
    const count = trades.length;
    let wins = 0;
    let realized = 0;
    let fees = 0;
    for (const t of trades) {
      const pnl = typeof t.pnl === 'number' ? t.pnl : 0;
      if (typeof t.pnl === 'number' && t.pnl > 0) wins += 1;
      realized += pnl;
      fees += typeof t.fees === 'number' ? t.fees : 0;
    }
    return {
      count,
      wins,
      losses: count - wins,
      realized,
      fees,
      winRate: count ? wins / count : 0,
      perTrade: count ? realized / count : 0,
    };
  }
}

export const store = new Store();
