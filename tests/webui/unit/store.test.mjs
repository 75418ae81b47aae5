// The store: settings in storage, the poll and its in-flight rules, bot switches, actions,
// the Stop sequence, and the equity window with its trade statistics.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Store, loadSettings, DEFAULT_SETTINGS, TOPICS } from '../../../webui/js/state.js';
import { fakeEngine } from './fake_engine.mjs';

function memory(entries = {}) {
  const m = new Map(Object.entries(entries));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, v), map: m };
}

// A store whose timer never fires by itself and whose waits are instant.
function makeStore(storage = memory(), extra = {}) {
  const timers = [];
  const store = new Store({
    storage,
    sleep: async () => {},
    setInterval: (fn) => timers.push(fn),
    clearInterval: () => {},
    ...extra,
  });
  return { store, timers };
}

// Runs `fn` with a store pointed at two fake engines; `polling` starts the poll first.
async function withEngines(fn, polling = false) {
  const paper = await fakeEngine('paper');
  const live = await fakeEngine('live');
  try {
    const { store } = makeStore();
    store.saveSettings({ host: '127.0.0.1', simPort: paper.port, livePort: live.port, token: 't' });
    if (polling) {
      store.start();
      await store.refresh(true);
    }
    await fn(store, { paper, live });
  } finally {
    await Promise.all([paper.close(), live.close()]);
  }
}

const tick = () => new Promise((r) => setTimeout(r, 5));
// Waits until the fake engine has received `request`.
async function received(engine, request) {
  while (!engine.seen.includes(request)) await tick();
}
// Waits until no poll runs or waits to run.
async function idle(store) {
  while (store._inflight || store._queued) await (store._queued ?? store._inflight);
}

test('settings come from storage laid over the defaults', () => {
  const old = memory({ 'qm.settings': JSON.stringify({ host: '10.0.0.5', simPort: 9100, token: 'abc' }) });
  const { store } = makeStore(old);
  assert.deepEqual(store.settings, { ...DEFAULT_SETTINGS, host: '10.0.0.5', simPort: 9100, token: 'abc' });
  assert.equal(store.settings.remote, null);
  assert.equal(store.mode, 'paper');
  assert.equal(store.equityRange, 'all');

  const damaged = memory({ 'qm.settings': '{not json', 'qm.tradingMode': '"live"', 'qm.equityRange': '"1w"' });
  const s2 = makeStore(damaged).store;
  assert.deepEqual([s2.settings, s2.mode, s2.equityRange], [{ ...DEFAULT_SETTINGS }, 'live', '1w']);
  assert.deepEqual(loadSettings({ livePort: 'x', simPort: 0, refreshSeconds: -1 }), { ...DEFAULT_SETTINGS });
});

test('the hub: each topic reaches its own listeners with its detail, a repaint gets the store, a stopped listener hears nothing', () => {
  const { store } = makeStore();
  const heard = [];
  store.subscribe((s) => heard.push(['changed', s === store]));
  const stop = store.on(TOPICS.testSettings, (d) => heard.push(['test', d]));
  store.on(TOPICS.draftDropped, (d) => heard.push(['dropped', d]));
  store.emit(TOPICS.testSettings, { timeframe: '1h' });
  store.emit();
  store.emit(TOPICS.draftDropped);
  stop();
  store.emit(TOPICS.testSettings, { timeframe: '4h' });
  assert.deepEqual(heard, [['test', { timeframe: '1h' }], ['changed', true], ['dropped', undefined]]);
  assert.throws(() => store.on('draft-dropped', () => {}), /no such topic/);
  assert.throws(() => store.emit('test settings'), /no such topic/);
});

test('base addresses: a typed scheme and port give way to http and the mode port; a server gets /paper and /live', () => {
  const storage = memory();
  const { store } = makeStore(storage);
  store.saveSettings({ host: 'https://box.lan:9999/x', simPort: 8001, livePort: 8002, token: 'loc' });
  assert.equal(store.baseUrl(), 'http://box.lan:8001');
  assert.equal(store.otherApi().baseUrl, 'http://box.lan:8002');
  assert.equal(store.api.baseUrl, 'http://box.lan:8001');
  assert.equal(JSON.parse(storage.map.get('qm.settings')).simPort, 8001);
  store.saveSettings({ remote: { url: 'https://bots.example.org//', token: 'srv' } });
  assert.deepEqual([store.isRemote, store.baseUrl(), store.remoteBase('live'), store.currentToken()],
    [true, 'https://bots.example.org/paper', 'https://bots.example.org/live', 'srv']);
  assert.deepEqual([store.api.baseUrl, store.api.token], ['https://bots.example.org/paper', 'srv']);
});

test('a poll fills the store; a failed secondary read keeps its last value; a failed status makes the page offline', () =>
  withEngines(async (store, e) => {
    await store.refresh();
    assert.equal(store.connected, true);
    assert.deepEqual(store.config, { risk: 0.01 });
    assert.deepEqual(store.schema, { groups: [], glossary: {} });
    assert.deepEqual(store.events, ['2026-01-01 00:00 paper']);
    assert.ok(store.presets.trend_rider);
    e.paper.routes['/trades'] = () => [200, { trades: [{ pnl: 5, closed_t: 1 }], count: 1, net_pnl: 5, wins: 1, losses: 0 }];
    await store.refresh();
    e.paper.routes['/trades'] = () => [500, { error: 'boom' }];
    await store.refresh();
    assert.equal(store.connected, true);
    assert.deepEqual([store.trades.length, store.tradeTotals.net_pnl], [1, 5]);
    assert.equal(e.paper.seen.filter((s) => s.startsWith('GET /presets')).length, 1);
    assert.ok(e.paper.seen.includes('GET /events?limit=80'));

    e.paper.routes['/status'] = () => [401, { error: 'invalid or missing token' }];
    await store.refresh();
    assert.deepEqual([store.connected, store.lastError, store._errFromPoll], [false, 'Wrong access token', true]);
    e.paper.routes['/status'] = () => [200, { ready: true }];
    await store.refresh();
    assert.deepEqual([store.connected, store.lastError], [true, null]);
  }));

test('each bot\'s start command is kept in storage for when no engine answers; a server\'s never', () =>
  withEngines(async (store, e) => {
    assert.equal(store.startCommand('paper'), null);
    e.paper.state.status.start_command = "/opt/q/quillmoor-engine --mode paper --data-dir '/b b'";
    e.live.state.status.start_command = '/opt/q/quillmoor-engine --mode live --confirm-live';
    await store.refresh();
    store.setMode('live');
    await idle(store);
    e.paper.state.status.start_command = 'ignored';
    assert.deepEqual(JSON.parse(store.storage.getItem('qm.startCommand')), {
      paper: "/opt/q/quillmoor-engine --mode paper --data-dir '/b b'",
      live: '/opt/q/quillmoor-engine --mode live --confirm-live',
    });
    // A later store on the same storage, before any poll.
    const again = makeStore(store.storage).store;
    assert.equal(again.startCommand('live'), '/opt/q/quillmoor-engine --mode live --confirm-live');
    // Bots on the user's server are started from the desktop, not with a local command.
    store.saveSettings({ remote: { url: `http://127.0.0.1:${e.live.port}`, token: 't' } });
    e.live.state.status.start_command = '/srv/quillmoor-engine --mode live --confirm-live';
    await store.refresh(true);
    assert.equal(store.startCommand('live'), '/opt/q/quillmoor-engine --mode live --confirm-live');
    // A damaged entry counts as none.
    store.storage.setItem('qm.startCommand', '{not json');
    assert.equal(store.startCommand('paper'), null);
  }));

test('a switch drops the old bot\'s late reply and polls the new bot as soon as the old poll ends', () =>
  withEngines(async (store, e) => {
    const release = e.paper.hold('/status');
    const old = store.refresh();
    await received(e.paper, 'GET /status');
    store.setMode('live');
    assert.equal(store.status, null);
    release();
    await old;
    assert.equal(store.status, null, 'the paper reply never lands');
    await idle(store);
    // The interval has not fired: the live poll ran because the paper poll ended.
    assert.equal(store.status?.bot, 'live');
    assert.deepEqual(store.events, ['2026-01-01 00:00 live']);
    assert.equal(store.connected, true);
  }));

test('an action during a poll shows its effect at once; its failure goes to the banner', () =>
  withEngines(async (store, e) => {
    const release = e.paper.hold('/status');
    store.refresh();
    await received(e.paper, 'GET /status');
    const done = store.pause();
    await received(e.paper, 'POST /pause');
    release();
    await done;
    assert.equal(store.status.paused, true);
    assert.equal(store.busy, false);

    e.paper.routes['/pause'] = () => [400, { error: 'bad config: <img src=x>' }];
    await assert.rejects(store.pause(), /bad config/);
    assert.deepEqual([store.lastError, store._errFromPoll], ['bad config: <img src=x>', false]);
    await store.refresh();
    assert.equal(store.lastError, 'bad config: <img src=x>', 'a poll never clears an action\'s message');
  }));

test('Stop: a refusal fails at once, a dropped answer with a vanished engine succeeds, a bot that keeps answering fails', () =>
  withEngines(async (store, e) => {

    e.paper.routes['/shutdown'] = () => [401, { error: 'nope' }];
    await assert.rejects(store.shutdown(), { message: 'Wrong access token' });
    assert.equal(store.lastError, 'Wrong access token');
    assert.equal(store._stopping, false, 'the poll goes on');

    const probes = () => e.paper.seen.filter((s) => s === 'GET /status').length;
    let before = probes();
    e.paper.routes['/shutdown'] = () => [200, { ok: true }];
    await assert.rejects(store.shutdown(12, 500), { message: 'The bot is still answering — it did not stop.' });
    assert.equal(probes() - before, 12);

    e.paper.routes['/shutdown'] = () => 'drop';
    let probe = 0;
    e.paper.routes['/status'] = () => (++probe < 3 ? [200, { ready: true }] : 'drop');
    assert.equal(await store.shutdown(), true);
    assert.deepEqual([store.stoppedByUser, store.connected, store.status, store.lastError, store.busy],
      [true, false, null, null, false]);
    assert.ok(store.config, 'settings stay on screen');
    before = e.paper.seen.length;
    await store.refresh();
    assert.equal(e.paper.seen.length, before, 'no poll after a stop');
    assert.equal(await store.reconnect(), false);
    assert.equal(store.stoppedByUser, true);
  }, true));

test('a Stop that ends after a bot switch leaves the newly selected bot alone', () =>
  withEngines(async (store, e) => {
    e.paper.routes['/status'] = () => 'drop';
    const release = e.paper.hold('/shutdown');
    const stopping = store.shutdown();
    await received(e.paper, 'POST /shutdown');
    store.setMode('live');
    release();
    assert.equal(await stopping, true);
    assert.deepEqual([store.stoppedByUser, store._stopping, store._timer !== null], [false, false, true]);
    await store.refresh(true);
    assert.deepEqual([store.mode, store.stoppedByUser, store.connected, store.status?.bot], ['live', false, true, 'live']);
  }, true));

test('equity points and trade statistics follow the chosen window', () => {
  const now = 1_000_000;
  const { store } = makeStore(memory(), { now: () => now * 1000 });
  const day = 86400;
  store.status = { start: 500 };
  store.equity = { equity: [[now - 2 * day, 1000], [now - 3600, 1010], [now - 60, 990]], now: [now, 995], start: 1000 };
  assert.deepEqual(store.equityPoints(), [
    { t: now - 2 * day, v: 0, live: false },
    { t: now - 3600, v: 10, live: false },
    { t: now - 60, v: -10, live: false },
    { t: now, v: -5, live: false },
  ]);
  store.setEquityRange('1d');
  store.positions = [{ pair: 'BTC/USD' }];
  assert.deepEqual(store.equityPoints().map((p) => [p.v, p.live]), [[10, false], [-10, false], [-5, true]]);
  // Only `now` inside the window: one point, which the chart shows as empty.
  store.equity = { equity: [[now - 2 * day, 1000]], now: [now, 1000] };
  assert.deepEqual(store.equityPoints(), [{ t: now, v: 500, live: true }]);
  store.equity = { equity: [[now - 10, 1000]], now: [now - 20, 1000], start: 0 };
  assert.equal(store.equityPoints().length, 1, 'an unchanged `now` before the last point adds nothing');
  store.equity = { equity: [[now - 10, 1000]], now: [now - 20, 1001], start: 0 };
  assert.deepEqual(store.equityPoints()[1], { t: now - 9, v: 1001, live: true });

  store.trades = [
    { pnl: 0, fees: 1, closed_t: now - 10 },
    { pnl: -4, fees: 1, closed_t: now - 20 },
    { pnl: 12, fees: 2, closed_t: now - 30 },
    { pnl: 3, fees: 1, closed_t: now - 2 * day },
    { fees: 1, closed_t: now - 40 },
    { pnl: 9, closed_t: null },
  ];
  assert.deepEqual(store.windowTrades().map((t) => t.closed_t), [now - 40, now - 30, now - 20, now - 10]);
  assert.deepEqual(store.tradeStats(), { count: 4, wins: 1, losses: 3, realized: 8, fees: 5, winRate: 0.25, perTrade: 2 });
  store.setEquityRange('all');
  assert.equal(store.tradeStats().count, 5);
  store.trades = [];
  assert.deepEqual(store.tradeStats(), { count: 0, wins: 0, losses: 0, realized: 0, fees: 0, winRate: 0, perTrade: 0 });
});
