// The page in Chromium against real engines: the ways it boots (engine's own pages,
// pairing link, the user's server, the desktop window), the connect gate, views and the
// Advanced fold, repaints held back while a slider is dragged, outside text shown as text,
// the phone layout, and window.qm kept from pages no test opened. Screenshots go to
// build/webui-shots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, startServerProxy, unusedPort } from '../support/engines.mjs';
import { launch, openPage, shot } from '../support/browser.mjs';

let browser;
let paper;
let live;
let proxy;
let closedPort;

before(async () => {
  paper = await startEngine({ mode: 'paper' });
  live = await startEngine({ mode: 'live', home: paper.home });
  proxy = await startServerProxy(paper, live);
  closedPort = await unusedPort();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  await Promise.all([paper?.stop(), live?.stop()]);
});

const connected = (page) => page.waitForFunction(() => window.qm?.store.connected === true, null, { timeout: 10000 });
const settingsOf = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('qm.settings')));
const visible = (page, sel) => page.locator(sel).isVisible();

// Runs `fn` on a page paired with the simulation engine and connected to it.
async function onPaper(fn, { viewport, clock = false } = {}) {
  const page = await openPage(browser, { viewport });
  try {
    if (clock) await page.clock.install();
    await page.goto(`${paper.url}/ui/#token=${encodeURIComponent(paper.token)}`);
    await connected(page);
    await fn(page);
  } finally {
    await page.close();
  }
}

test('opened on a live engine\'s pages with a token, the page selects that bot and cleans the address', async () => {
  const page = await openPage(browser);
  try {
    const answer = await page.goto(`${live.url}/ui/#token=${encodeURIComponent(live.token)}`);
    assert.match(answer.headers()['content-security-policy'], /script-src 'self';.*object-src 'none'/);
    await connected(page);
    assert.equal(page.url(), `${live.url}/ui/`);
    const s = await settingsOf(page);
    assert.deepEqual([s.token, s.livePort, s.simPort, s.host], [live.token, live.port, 8798, '127.0.0.1']);
    assert.equal(await page.evaluate(() => qm.store.mode), 'live');
    assert.equal(await page.evaluate(() => typeof qm.store.status), 'object');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('a page no test asked for keeps window.qm to itself', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  try {
    await page.goto(`${paper.url}/ui/#token=${encodeURIComponent(paper.token)}`);
    // The first poll answered: the page booted and reached its engine.
    await page.waitForFunction(() => !['', 'Connecting…'].includes(document.querySelector('#conn-text').textContent),
      null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => typeof window.qm), 'undefined');
  } finally {
    await context.close();
  }
});

test('a pairing fragment with a simulation port saves it, keeps the saved live port and skips the engine check', async () => {
  const page = await openPage(browser);
  try {
    await page.goto(`${live.url}/ui/?x=1#token=${encodeURIComponent(paper.token)}&sim=${paper.port}`);
    await connected(page);
    assert.equal(page.url(), `${live.url}/ui/`);
    const s = await settingsOf(page);
    assert.deepEqual([s.token, s.simPort, s.livePort], [paper.token, paper.port, 8797]);
    assert.equal(await page.evaluate(() => [qm.store.mode, qm.store.baseUrl()].join(' ')), `paper ${paper.url}`);
  } finally {
    await page.close();
  }
});

test('served by the user\'s server, the page uses its origin with /paper and /live', async () => {
  const page = await openPage(browser);
  try {
    await page.goto(`${proxy.url}/paper/ui/#token=${encodeURIComponent(paper.token)}`);
    await connected(page);
    assert.equal(page.url(), `${proxy.url}/paper/ui/`);
    const got = await page.evaluate(() => [qm.store.mode, qm.store.baseUrl(), qm.store.settings.remote.url]);
    assert.deepEqual(got, ['paper', `${proxy.url}/paper`, proxy.url]);
    // The live bot's pages of the same server, with the server token already saved.
    await page.goto(`${proxy.url}/live/ui/`);
    await connected(page);
    assert.deepEqual(await page.evaluate(() => [qm.store.mode, qm.store.baseUrl()]), ['live', `${proxy.url}/live`]);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('the connect gate: wrong token, nothing reachable, connected', async () => {
  const page = await openPage(browser);
  try {
    await page.goto(`${paper.url}/ui/index.html`);
    // An explicit port on an engine: its mode is read, but with no token the gate asks.
    await page.locator('#gate').waitFor();
    assert.equal(await visible(page, '#app'), false);
    assert.equal(await page.inputValue('#gate-sim-port'), String(paper.port));
    assert.match(await page.textContent('#gate-diag'), /Start a bot first:.*--mode paper.*From the source:.*make run.*Token:.*api_token/);
    await shot(page, 'gate');

    const connect = async (fields, want) => {
      for (const [sel, v] of Object.entries(fields)) await page.fill(sel, v);
      await page.click('#gate-connect');
      await page.waitForFunction((w) => document.querySelector('#gate-msg').textContent === w, want, { timeout: 8000 });
    };
    // While the probes run: the button is disabled and the message ends in U+2026.
    let letGo;
    const held = new Promise((r) => { letGo = r; });
    await page.route('**/status', async (route) => { await held; await route.continue(); });
    await page.click('#gate-connect');
    await page.waitForFunction(() => document.querySelector('#gate-connect').disabled);
    assert.deepEqual([...(await page.textContent('#gate-msg'))].slice(-2).map((c) => c.codePointAt(0)), [0x67, 0x2026]);
    letGo();
    await page.waitForFunction(() => !document.querySelector('#gate-connect').disabled);
    await page.unroute('**/status');

    await connect({ '#gate-live-port': String(closedPort), '#gate-token': 'wrong' },
      'A bot answered but the token is wrong. It is in ~/.quillmoor/api_token.');
    await connect({ '#gate-sim-port': String(closedPort) },
      'Could not reach either bot. Is one running? Check the address and ports.');
    const kept = await settingsOf(page);
    assert.deepEqual([kept.token, kept.livePort], ['', 8797], 'nothing saved');
    await connect({ '#gate-sim-port': String(paper.port), '#gate-token': ` ${paper.token} ` }, 'Connected to the simulation bot.');
    await connected(page);
    assert.equal(await visible(page, '#gate'), false);
    const s = await settingsOf(page);
    assert.deepEqual([s.simPort, s.livePort, s.token], [paper.port, closedPort, paper.token]);

    // Both up, typed with a scheme and a port of its own: the live bot stays selected.
    await page.click('#btn-settings');
    await connect({ '#gate-host': 'http://localhost:1', '#gate-live-port': String(live.port) }, 'Connected to both bots.');
    assert.equal((await settingsOf(page)).host, 'localhost');
  } finally {
    await page.close();
  }
});

test('before a token leaves this computer unencrypted, the gate says so and sends nothing until confirmed', async () => {
  const page = await openPage(browser);
  const sent = [];
  page.on('request', (r) => { if (!r.url().startsWith(paper.url)) sent.push(r.url()); });
  try {
    await page.goto(`${paper.url}/ui/index.html`);
    await page.locator('#gate').waitFor();
    await page.fill('#gate-token', 'secret-token');
    await page.fill('#gate-host', '192.0.2.10');
    assert.match(await page.textContent('#gate-warn'), /^192\.0\.2\.10 is not this computer: .*unencrypted/);
    await page.click('#gate-connect');
    await page.locator('#modal').waitFor();
    assert.match(await page.textContent('#modal-body'), /travel unencrypted over the network/);
    await shot(page, 'gate-unencrypted');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#modal'), false);
    assert.deepEqual(sent, []);
    assert.equal(await page.textContent('#gate-msg'), '');
    await page.fill('#gate-host', '127.0.0.1');
    assert.equal(await visible(page, '#gate-warn'), false);
  } finally {
    await page.close();
  }
});

test('saved settings that reach nothing bring the gate back after four seconds', async () => {
  const page = await openPage(browser);
  try {
    await page.clock.install();
    await page.addInitScript((port) => {
      localStorage.setItem('qm.settings', JSON.stringify({ token: 'x', simPort: port, livePort: port }));
    }, closedPort);
    await page.goto(`${paper.url}/ui/#sim=${closedPort}&live=${closedPort}&token=x`);
    await page.waitForFunction(() => window.qm?.store.lastError === 'Cannot reach bot');
    assert.equal(await visible(page, '#gate'), false);
    await page.clock.runFor(4100);
    await page.locator('#gate').waitFor();
    assert.equal(await page.textContent('#gate-msg'), 'Could not reach the bot with the saved settings.');
  } finally {
    await page.close();
  }
});

test('a Stop within the first four seconds does not throw the user onto the gate', async () => {
  const own = await startEngine({ mode: 'paper' });
  const page = await openPage(browser);
  try {
    await page.clock.install();
    await page.goto(`${own.url}/ui/#token=${encodeURIComponent(own.token)}`);
    await connected(page);
    const stopped = page.evaluate(() => qm.store.shutdown());
    for (let i = 0; i < 40 && own.running; i++) await page.clock.runFor(100);
    await page.clock.runFor(1000);
    assert.equal(await stopped, true);
    assert.deepEqual(await page.evaluate(() => [qm.store.stoppedByUser, qm.store.connected]), [true, false]);
    await page.clock.runFor(4000);
    assert.equal(await visible(page, '#gate'), false);
  } finally {
    await page.close();
    await own.stop();
  }
});

test('views switch, the Advanced fold opens and closes, and an action\'s error is text that leaves with its view', () =>
  onPaper(async (page) => {
    const state = () => page.evaluate(() => ({
      title: document.querySelector('#view-title').textContent,
      shown: [...document.querySelectorAll('.view')].filter((v) => !v.hidden).map((v) => v.id),
      active: [...document.querySelectorAll('#nav .active')].map((a) => a.dataset.view),
      fold: document.querySelector('#nav-advanced .nav-icon').textContent,
      open: !document.querySelector('#nav-advanced-items').hidden,
    }));
    assert.deepEqual(await state(), { title: 'Overview', shown: ['view-dashboard'], active: ['dashboard'], fold: '▸', open: false });
    await page.click('#nav [data-view="trades"]');
    assert.deepEqual(await state(), { title: 'Past trades', shown: ['view-trades'], active: ['trades'], fold: '▸', open: false });
    await page.click('#nav-advanced');
    assert.deepEqual((await state()).fold, '▾');
    await page.click('#nav [data-view="logs"]');
    assert.deepEqual(await state(), { title: 'Technical log', shown: ['view-logs'], active: ['logs'], fold: '▾', open: true });
    await page.click('#nav-advanced');
    assert.deepEqual([(await state()).fold, (await state()).open], ['▸', false]);
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('qm:goto', { detail: 'setup' })));
    assert.deepEqual(await state(), { title: 'Kraken connection', shown: ['view-setup'], active: ['setup'], fold: '▾', open: true });

    // An engine's refusal that carries markup is shown as text and runs nothing.
    const evil = '<img src=x onerror="window.__ran=1">';
    await page.evaluate((k) => qm.store.patch({ [k]: 1 }).catch(() => {}), evil);
    await page.locator('#err-banner').waitFor();
    assert.equal(await page.textContent('#err-text'), `unknown setting(s): ${evil}`);
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('img[src="x"]').length, window.__ran ?? null]), [0, null]);
    await shot(page, 'desktop-error');
    await page.click('#nav [data-view="dashboard"]');
    assert.equal(await visible(page, '#err-banner'), false);
  }));

test('while a slider is held, repaints wait for the release, or for 30 seconds', () =>
  onPaper(async (page) => {
    await page.evaluate(() => {
      window.renders = 0;
      qm.VIEWS.controls.render = (el) => {
        window.renders += 1;
        el.innerHTML = `<input type="range" data-range="risk" min="0" max="100" value="50" style="width:300px"><span>${window.renders}</span>`;
      };
      qm.switchView('controls');
    });
    const renders = () => page.evaluate(() => window.renders);
    const start = await renders();
    const box = await page.locator('[data-range="risk"]').boundingBox();
    await page.mouse.move(box.x + 150, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 220, box.y + box.height / 2);
    await page.evaluate(() => { qm.store.emit(); qm.store.emit(); });
    assert.equal(await renders(), start, 'no rebuild while held');
    await page.mouse.up();
    await page.clock.runFor(10);
    assert.equal(await renders(), start + 1, 'one rebuild on release');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.range), 'risk', 'the slider keeps the focus');

    await page.mouse.down();
    await page.evaluate(() => qm.store.emit());
    await page.clock.runFor(29000);
    await page.evaluate(() => qm.store.emit());
    assert.equal(await renders(), start + 1);
    await page.clock.runFor(1500);
    await page.evaluate(() => qm.store.emit());
    assert.equal(await renders(), start + 2, 'rendered anyway after 30 s of holding');
    await page.mouse.up();
  }, { clock: true }));

test('a repaint while typing keeps the field, its value and its caret', () =>
  onPaper(async (page) => {
    await page.evaluate(() => {
      qm.VIEWS.dashboard.render = (el) => { el.innerHTML = '<input type="text" data-field="note" value="">'; };
      qm.switchView('positions');
      qm.switchView('dashboard');
    });
    await page.click('[data-field="note"]');
    await page.keyboard.type('hello');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    // The field is rebuilt by hand (a focused text field defers the automatic repaint).
    await page.evaluate(async () => {
      const { preserveFocus } = await import('./js/util.js');
      preserveFocus(document.querySelector('#view-dashboard'), qm.VIEWS.dashboard.render);
    });
    await page.keyboard.type('X');
    assert.equal(await page.inputValue('[data-field="note"]'), 'helXlo');
  }));

test('in the desktop window the page configures itself from the program, and keeps trying after 60 tries', async () => {
  const fake = {
    fn: ({ token, port, lateAfter }) => {
      let calls = 0;
      window.quillmoorDesktop = {
        invoke: async (command) => {
          if (command !== 'get_endpoints') throw 'unknown command';
          calls += 1;
          const ready = calls > lateAfter;
          return { token, sim: { running: true, port: ready ? port : null, url: null }, live: { running: false, port: null, url: null }, data_dir: '/tmp', credentials: false, server: null };
        },
        listen: async () => () => {},
      };
    },
  };
  // 65 calls: the sixty tries of the boot fail, the fifth try in the background succeeds.
  for (const lateAfter of [2, 65]) {
    const page = await openPage(browser, { init: { fn: fake.fn, arg: { token: paper.token, port: paper.port, lateAfter } } });
    try {
      await page.clock.install();
      await page.goto(`${live.url}/ui/`);
      assert.equal(await visible(page, '#app'), true);
      await page.clock.runFor(lateAfter === 2 ? 5000 : 60000 + 5 * 5000 + 1000);
      // The boot's key-status request is real network time: let the page's clock catch up.
      for (let i = 0; i < 20 && !(await page.evaluate(() => qm.store.connected)); i++) await page.clock.runFor(5000);
      await connected(page);
      assert.equal(await visible(page, '#gate'), false);
      assert.deepEqual(await page.evaluate(() => [qm.store.mode, qm.store.baseUrl()]), ['paper', paper.url]);
      if (lateAfter === 2) await shot(page, 'desktop');
    } finally {
      await page.close();
    }
  }
});

test('at 390 px wide nothing is wider than the screen', () =>
  onPaper(async (page) => {
    const wide = await page.evaluate(() => {
      const w = document.documentElement.clientWidth;
      const out = [...document.querySelectorAll('body *')].filter((el) => el.getBoundingClientRect().width > w + 0.5).map((el) => el.id || el.className);
      return { out, scroll: document.documentElement.scrollWidth, w };
    });
    assert.deepEqual(wide.out, []);
    assert.equal(wide.scroll, wide.w);
    assert.equal(await visible(page, '.wordmark'), false);
    assert.equal(await visible(page, '#nav-advanced'), false);
    assert.equal(await visible(page, '#nav [data-view="logs"]'), true);
    await shot(page, 'phone', { fullPage: true });
    await page.evaluate(() => qm.showGate());
    await shot(page, 'phone-gate');
  }, { viewport: { width: 390, height: 844 } }));

test('shared widgets in a view: the equity chart with its hover, and glossary chips that stay open across repaints', () =>
  onPaper(async (page) => {
    await page.evaluate(async () => {
      const { renderEquityChart } = await import('./js/chart.js');
      const { termChips, termBodies, setToggleHandler } = await import('./js/glossary.js');
      const { html } = await import('./js/util.js');
      const t0 = 1741183620;
      const points = [[0, 0], [3600, 42.5], [7200, 40], [7200, 18], [10800, -12.25], [14400, 25]].map(([dt, v], i, all) => ({ t: t0 + dt, v, live: i === all.length - 1 }));
      qm.store.schema = { glossary: { atr: { title: 'ATR', text: 'Average true range <b>not bold</b>.' } } };
      qm.VIEWS.dashboard.render = (el) => {
        el.innerHTML = html`<div class="card"><div id="eq" style="height:230px"></div></div>
          <div class="card" style="margin-top:14px">Stop distance ${termChips(['atr', 'unknown'])}${termBodies(['atr'])}</div>`.text;
        renderEquityChart(el.querySelector('#eq'), points);
      };
      setToggleHandler(() => qm.VIEWS.dashboard.render(document.querySelector('#view-dashboard')));
      qm.switchView('positions');
      qm.switchView('dashboard');
    });
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#qmLine, #qmArea')].map((g) => g.id)), ['qmLine', 'qmArea']);
    await page.click('[data-term="atr"]');
    await page.evaluate(() => qm.store.emit());
    assert.equal(await page.getAttribute('[data-term="atr"]', 'class'), 'chip on');
    assert.equal(await page.textContent('.term-body'), 'ATR Average true range <b>not bold</b>.');
    assert.equal(await page.locator('[data-term="unknown"]').count(), 0);
    // Hovering past the last point shows the last value.
    const box = await page.locator('.chart-hit').boundingBox();
    await page.mouse.move(box.x + box.width - 2, box.y + 50);
    const when = await page.evaluate(async () => (await import('./js/util.js')).shortDate(1741183620 + 14400));
    assert.equal(await page.textContent('.chart-tip'), `${when}  +$25.00`);
    await shot(page, 'widgets');
  }));
