// The desktop bridge in a browser (inert) and against a fake bridge: autoConfigure's cases
// and the wrappers' failure rules.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as shell from '../../../webui/js/shell.js';
import { Store, DEFAULT_SETTINGS } from '../../../webui/js/state.js';

function memory() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, v) };
}

function fakeBridge(answers) {
  const calls = [];
  globalThis.quillmoorDesktop = {
    invoke(command, args) {
      calls.push([command, args]);
      const a = answers[command];
      if (a instanceof Error || typeof a === 'string') return Promise.reject(a);
      return Promise.resolve(typeof a === 'function' ? a(args) : a);
    },
    ...(answers.listen ? { listen: answers.listen } : {}),
  };
  return calls;
}

afterEach(() => {
  delete globalThis.quillmoorDesktop;
});

test('outside the desktop window everything is inert', async () => {
  assert.equal(shell.inShell(), false);
  assert.equal(await shell.endpoints(), null);
  assert.equal(await shell.checkUpdate(), null);
  await assert.rejects(shell.startEngine('sim'), { message: 'not running in the desktop app' });
  const store = new Store({ storage: memory() });
  assert.equal(await shell.autoConfigure(store), false);
  assert.deepEqual(store.settings, { ...DEFAULT_SETTINGS });
  const stop = await shell.onUpdateProgress(() => {});
  assert.equal(typeof stop, 'function');
});

test('autoConfigure takes the endpoints into the settings', async () => {
  const cases = [
    // [answer of get_endpoints, requireSimPort, result, settings afterwards (over a saved set)]
    [null, false, false, {}],
    [{ sim: { port: 5000 } }, false, false, {}],
    [{ token: 'T', sim: { running: true, port: null }, live: { port: 6001 } }, true, false, {}],
    [{ token: 'T', sim: { port: 5000 }, live: { port: 0 } }, true, true, { token: 'T', host: '127.0.0.1', simPort: 5000 }],
    [{ token: 'T', sim: { port: 5000 }, live: { port: 6001 } }, true, true,
      { token: 'T', host: '127.0.0.1', simPort: 5000, livePort: 6001 }],
    [{ token: 'T', live: { port: 6001 } }, false, true, { token: 'T', host: '127.0.0.1', livePort: 6001 }],
    [{ token: 'T', sim: { port: 5000 }, server: { url: 'https://srv', token: 'S' } }, true, true,
      { remote: { url: 'https://srv', token: 'S' } }],
  ];
  const saved = { host: '10.1.1.1', token: 'old', simPort: 7001, livePort: 7002 };
  for (const [answer, requireSim, result, after] of cases) {
    fakeBridge({ get_endpoints: answer });
    const store = new Store({ storage: memory() });
    store.saveSettings(saved);
    assert.equal(await shell.autoConfigure(store, requireSim), result, JSON.stringify(answer));
    assert.deepEqual(store.settings, { ...DEFAULT_SETTINGS, ...saved, ...after }, JSON.stringify(answer));
  }
  // A saved server is forgotten once the program reports local engines again.
  fakeBridge({ get_endpoints: { token: 'T', sim: { port: 5000 } } });
  const store = new Store({ storage: memory() });
  store.saveSettings({ remote: { url: 'https://srv', token: 'S' } });
  assert.equal(await shell.autoConfigure(store, true), true);
  assert.deepEqual([store.settings.remote, store.baseUrl()], [null, 'http://127.0.0.1:5000']);
});

test('wrappers pass the command and its arguments; failures are null or the command\'s text', async () => {
  const calls = fakeBridge({
    start_engine: () => 43123,
    check_update: 'update service unreachable',
    server_control: 'couldn\'t run ssh (No such file or directory)',
    get_endpoints: new Error('bridge gone'),
  });
  assert.equal(shell.inShell(), true);
  assert.equal(await shell.startEngine('sim'), 43123);
  assert.equal(await shell.checkUpdate(), null);
  assert.equal(await shell.endpoints(), null);
  const failure = await shell.serverControl('paper', 'restart').catch((e) => e);
  assert.equal(shell.errorText(failure), 'couldn\'t run ssh (No such file or directory)');
  assert.equal(shell.errorText(new Error('x')), 'x');
  await shell.serverDisconnect(true).catch(() => {});
  assert.deepEqual(calls.map((c) => c[0]), ['start_engine', 'check_update', 'get_endpoints', 'server_control', 'server_disconnect']);
  assert.deepEqual(calls[0][1], { mode: 'sim' });
  assert.deepEqual(calls[4][1], { moveBack: true });
});

test('update progress: the payload reaches the handler; a failing listen gives a no-op', async () => {
  const got = [];
  let unlistened = false;
  fakeBridge({
    listen: async (event, handler) => {
      assert.equal(event, 'update://progress');
      handler({ payload: 40 });
      handler(null);
      return () => { unlistened = true; };
    },
  });
  const stop = await shell.onUpdateProgress((p) => got.push(p));
  stop();
  assert.deepEqual([got, unlistened], [[40, null], true]);
  fakeBridge({ listen: async () => { throw new Error('no events'); } });
  const noop = await shell.onUpdateProgress(() => {});
  assert.doesNotThrow(noop);
});
