// After a failed poll in the desktop window the page asks the program about the selected
// bot's engine: one that ended on its own offers Start with its log, one still starting is
// not called offline, and nothing is asked in a browser, after a user stop, during an action
// or on a server; Refresh brings a crashed bot's poll back once it answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Store } from '../../../webui/js/state.js';
import { watchEngines } from '../../../webui/js/engine_watch.js';
import { fakeEngine } from './fake_engine.mjs';

const LOG = '/d/quillmoor_paper.log';
const endpoint = (e) => ({ running: false, port: null, url: null, stopped_unexpectedly: false, log: LOG, ...e });

// A store on a closed port whose poll fails at once; the bridge answers `info`.
async function afterFailedPoll(info, { shell = true, prepare = () => {} } = {}) {
  const store = new Store({ setInterval: () => 0, clearInterval: () => {} });
  store.saveSettings({ simPort: 9, livePort: 9, token: 't' });
  prepare(store);
  let asked = 0;
  watchEngines(store, { inShell: () => shell, endpoints: async () => { asked += 1; return info; } });
  await store.refresh(true);
  await new Promise((r) => setTimeout(r, 0));
  return { store, asked };
}

test('a failed poll asks the program; its answer decides what the page offers', async () => {
  const cases = [
    // [endpoints answer, crashed, launching]
    [{ sim: endpoint({ stopped_unexpectedly: true }) }, { log: LOG }, false],
    [{ sim: endpoint({ running: true }) }, null, true],
    [{ sim: endpoint({}) }, null, false],
    [{ sim: endpoint({ running: true, port: 5000 }) }, null, false],
    [null, null, false],
  ];
  for (const [info, crashed, launching] of cases) {
    const { store, asked } = await afterFailedPoll(info);
    assert.equal(asked, 1);
    assert.deepEqual([store.crashed, store.isLaunching], [crashed, launching], JSON.stringify(info));
    assert.equal(store.waitingText, launching ? 'The simulation bot is starting and reaching Kraken…' : 'Waiting for the bot…');
    if (crashed) assert.equal(store.lastError, null, 'a crash is no poll error in the banner');
  }
  // The live bot reads its own member.
  const { store } = await afterFailedPoll({ sim: endpoint({}), live: endpoint({ stopped_unexpectedly: true, log: 'L' }) }, {
    prepare: (s) => { s.mode = 'live'; },
  });
  assert.deepEqual(store.crashed, { log: 'L' });
});

test('nothing is asked in a browser, after a user stop, during an action or on a server', async () => {
  const info = { sim: endpoint({ stopped_unexpectedly: true }) };
  for (const [options, why] of [
    [{ shell: false }, 'browser'],
    [{ prepare: (s) => { s.stoppedByUser = true; } }, 'user stop'],
    [{ prepare: (s) => { s.busy = true; } }, 'a Stop or another action under way'],
    [{ prepare: (s) => s.saveSettings({ remote: { url: 'http://127.0.0.1:9', token: 't' } }) }, 'server'],
  ]) {
    const { store, asked } = await afterFailedPoll(info, options);
    assert.equal(asked, 0, why);
    assert.equal(store.crashed, null, why);
  }
});

test('Refresh after a crash probes the bot and, once it answers, polls it again', async () => {
  const engine = await fakeEngine('paper');
  try {
    const { store } = await afterFailedPoll({ sim: endpoint({ stopped_unexpectedly: true }) });
    assert.deepEqual(store.crashed, { log: LOG });
    let timers = 0;
    store.setInterval = () => { timers += 1; return timers; };
    assert.equal(await store.reconnect(), false, 'nothing answers yet');
    assert.deepEqual([store.crashed, timers], [{ log: LOG }, 0]);
    store.saveSettings({ simPort: engine.port });
    assert.equal(await store.reconnect(), true);
    await store.refresh(true);
    assert.deepEqual([store.crashed, store.connected, timers], [null, true, 1]);
  } finally {
    await engine.close();
  }
});
