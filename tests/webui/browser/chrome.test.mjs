// The sidebar chrome, the legal documents and the update banner in Chromium: the badge
// through every state, Pause, Check Now, Stop with its confirmation and probes and Start
// again in each place the page runs (an engine's own pages, the user's server, the desktop
// window), an engine still starting in the window, the acceptance screen before live, the document viewer, and updates. The
// desktop program is a fake bridge whose engine starts are real engines started here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, startServerProxy, unusedPort } from '../support/engines.mjs';
import { startTestExchange, TEST_KEY } from '../support/test_exchange.mjs';
import { launch, openPage, shot } from '../support/browser.mjs';

const PRESET = ['--if-new-preset', 'trend_rider'];
const paperBot = (home) => startEngine({ mode: 'paper', home, args: PRESET });

let browser;
let exchange;
let live; // a live engine with a checked key, waiting for its budget
let closedPort;
const started = []; // engines started by tests, stopped at the end

before(async () => {
  exchange = await startTestExchange();
  live = await startEngine({ mode: 'live', kraken: exchange.url, credentials: TEST_KEY, args: PRESET });
  closedPort = await unusedPort();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await Promise.all([live?.stop(), ...started.map((e) => e.stop())]);
  await exchange?.stop();
});

async function ownPaper(home) {
  const e = await paperBot(home);
  started.push(e);
  return e;
}

// A browser page opened on a bot's pages with a pairing token, once connected.
async function pairedPage(base, token, { clock = false } = {}) {
  const page = await openPage(browser);
  if (clock) await page.clock.install();
  await page.goto(`${base}/ui/#token=${encodeURIComponent(token)}`);
  await connected(page);
  return page;
}

const connected = (page) => page.waitForFunction(() => window.qm?.store.connected === true, null, { timeout: 10000 });
const badge = (page) => page.evaluate(() => [document.querySelector('#conn-badge').className, document.querySelector('#conn-text').textContent]);
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const visible = (page, sel) => page.locator(sel).isVisible();
const button = (page, sel) => page.evaluate((s) => {
  const b = document.querySelector(s);
  return { label: b.textContent, cls: b.className, disabled: b.disabled, hidden: b.hidden };
}, sel);

// A desktop bridge answering from window.__answers (a value, { throw: text }, or { node: true }
// for an answer from the test's own `node` handler); calls are kept in window.__calls.
function fakeBridge(answers) {
  window.__answers = answers;
  window.__calls = [];
  window.quillmoorDesktop = {
    invoke: async (command, args) => {
      window.__calls.push([command, args ?? {}]);
      const a = window.__answers[command];
      if (a === undefined) throw `unknown command ${command}`;
      if (a && a.throw !== undefined) throw a.throw;
      if (a && a.node) return window.__node(command, args ?? {});
      if (a && a.hold) return new Promise((resolve, reject) => { window.__held = { resolve, reject }; });
      if (command === 'record_legal_acceptance') window.__answers.legal_status = { ...window.__answers.legal_status, accepted: true };
      return a;
    },
    listen: async (event, fn) => {
      if (event === 'update://progress') window.__progress = (p) => fn({ payload: p });
      return () => {};
    },
  };
}

const NOT_ACCEPTED = { accepted: false, accepted_version: null, accepted_at: null, current_version: '2026-10-12' };

function endpointsFor(token, sim, livePort = null, server = null) {
  const ep = (p) => ({ running: p !== null, port: p, url: p === null ? null : `http://127.0.0.1:${p}` });
  return { token, sim: ep(sim), live: ep(livePort), data_dir: '/tmp/qm', credentials: true, server };
}

// A page in the desktop window: the fake bridge, Playwright's clock, and `node` answering
// the commands marked { node: true }.
// `clockAt` starts the page's clock at that time (ms since the epoch) instead of now.
async function desktopPage(answers, node = async () => null, { clockAt, ...options } = {}) {
  const page = await openPage(browser, { ...options, init: { fn: fakeBridge, arg: answers } });
  await page.exposeFunction('__node', node);
  await page.clock.install(clockAt === undefined ? {} : { time: clockAt });
  return page;
}

async function confirmAndStop(page, { title, last }) {
  await page.click('#btn-stop');
  await page.locator('#modal').waitFor();
  assert.equal(await text(page, '#modal-title'), title);
  assert.equal(await text(page, '#modal-ok'), 'Stop it');
  assert.match(await page.getAttribute('#modal-ok', 'class'), /btn-danger/);
  const body = await text(page, '#modal-body');
  assert.match(body, /This is not the Pause button\./);
  assert.ok(body.trim().endsWith(last), body);
  await page.click('#modal-ok');
}

async function gone(engine) {
  for (let i = 0; i < 100 && engine.running; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(engine.running, false);
}

// To the simulation and back to live: no acceptance screen on the way.
async function switchesToLiveWithoutScreen(page) {
  await page.click('.mode-switch [data-mode="paper"]');
  await page.click('.mode-switch [data-mode="live"]');
  await page.waitForFunction(() => qm.store.mode === 'live');
  assert.equal(await visible(page, '#legal-gate'), false);
}

// Runs the clock until the store's stop has finished (probes 500 ms apart).
async function untilStopped(page) {
  for (let i = 0; i < 80 && !(await page.evaluate(() => qm.store.stoppedByUser)); i++) await page.clock.runFor(250);
  assert.equal(await page.evaluate(() => qm.store.stoppedByUser), true);
}

test('on an engine\'s own pages: running, Pause and Resume, Check Now, Stop with its note and the Copy button', async () => {
  const paper = await ownPaper();
  const page = await pairedPage(paper.url, paper.token, { clock: true });
  try {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    assert.deepEqual(await badge(page), ['badge ok', 'Simulation running']);
    assert.deepEqual([await text(page, '#qs-equity'), await text(page, '#qs-pnl'), await text(page, '#mode-pill')], ['$1,000.00', '+$0.00', 'SIMULATION']);
    assert.equal((await button(page, '#btn-settings')).hidden, false);
    await shot(page, 'chrome-running');

    await page.click('#btn-pause');
    await page.waitForFunction(() => document.querySelector('#conn-text').textContent === 'Paused by you');
    assert.deepEqual(await button(page, '#btn-pause'), { label: 'Resume New Trades', cls: 'btn btn-resume', disabled: false, hidden: false });
    await shot(page, 'chrome-paused');
    await page.click('#btn-pause');
    await page.waitForFunction(() => document.querySelector('#conn-text').textContent === 'Simulation running');
    assert.equal((await button(page, '#btn-pause')).label, 'Pause New Trades');

    const ticks = [];
    page.on('request', (r) => { if (r.url().endsWith('/tick-now')) ticks.push(r.method()); });
    await page.click('#btn-check');
    await page.waitForFunction(() => !qm.store.busy);
    assert.deepEqual(ticks, ['POST']);

    // Cancelled: nothing happens.
    await page.click('#btn-stop');
    await page.locator('#modal').waitFor();
    await shot(page, 'chrome-stop-confirm');
    await page.click('#modal-cancel');
    assert.equal(paper.running, true);

    await confirmAndStop(page, { title: 'Stop the simulation bot?', last: 'Starting it again takes a Terminal command — this page will show you exactly what to paste.' });
    assert.deepEqual(await button(page, '#btn-stop'), { label: 'Stopping…', cls: 'btn btn-danger-outline', disabled: true, hidden: false });
    await untilStopped(page);
    await gone(paper);
    // Later polls change nothing: stopped, never offline, no banner.
    await page.clock.runFor(15000);
    assert.deepEqual(await badge(page), ['badge bad', 'Stopped by you']);
    assert.deepEqual(await button(page, '#btn-stop'), { label: 'Stopped', cls: 'btn', disabled: true, hidden: false });
    assert.equal(await visible(page, '#err-banner'), false);
    assert.equal(await visible(page, '#gate'), false);
    assert.equal(await text(page, '#qs-equity'), '—');
    const note = await text(page, '#stopped-note');
    assert.match(note, /^The simulation bot is stopped\. It is not watching prices/);
    assert.doesNotMatch(note, /Kraken account/);
    assert.equal(await text(page, '#stopped-cmd'), 'make run'); // the engine's own command: it runs on a test exchange
    await page.click('#stopped-copy');
    await page.waitForFunction(() => document.querySelector('#stopped-copy').textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'make run');
    await page.evaluate(() => qm.store.emit()); // a repaint keeps the label
    assert.equal(await text(page, '#stopped-copy'), 'Copied');
    await page.clock.runFor(1700);
    assert.equal(await text(page, '#stopped-copy'), 'Copy');
    // A clipboard that refuses: the command is selected for the user to copy.
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
    await page.click('#stopped-copy');
    await page.waitForFunction(() => document.querySelector('#stopped-copy').textContent === 'Press Ctrl+C');
    assert.equal(await page.evaluate(() => getSelection().toString()), 'make run');
    await shot(page, 'chrome-stopped-browser');

    // No update check is ever made in a browser.
    await page.clock.runFor(31000);
    assert.equal(await visible(page, '#update-banner'), false);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('the badge table, quick numbers while not ready, and offline', async () => {
  const paper = await ownPaper();
  const page = await pairedPage(paper.url, paper.token);
  try {
    const real = await page.evaluate(() => qm.store.status);
    const rows = [
      [{ ...real, ready: false }, 'badge warn', 'Starting…'],
      [{ ...real, waiting: true }, 'badge warn', 'Waiting to start'],
      [{ ...real, last_error: 'boom' }, 'badge warn', 'Last pass failed'],
      [{ ...real, paused: true, paused_by_user: false }, 'badge warn', 'Paused by a breaker'],
    ];
    for (const [status, cls, want] of rows) {
      await page.route('**/status', (route) => route.fulfill({ json: status }));
      await page.evaluate(() => qm.store.refresh(true));
      assert.deepEqual(await badge(page), [cls, want]);
      if (!status.ready) {
        assert.deepEqual([await text(page, '#qs-equity'), await text(page, '#qs-pnl')], ['—', '—']);
        assert.equal((await button(page, '#btn-pause')).disabled, true);
      }
      await page.unroute('**/status');
    }
    await page.evaluate((port) => { qm.store.saveSettings({ simPort: port }); return qm.store.refresh(true); }, closedPort);
    assert.deepEqual(await badge(page), ['badge bad', 'Simulation bot offline']);
    assert.equal(await visible(page, '#err-banner'), false);
    assert.equal((await button(page, '#btn-stop')).disabled, true);
    await shot(page, 'chrome-offline');
  } finally {
    await page.close();
  }
});

test('a live engine waiting for its budget; in a browser, switching bots asks for no acceptance', async () => {
  const page = await pairedPage(live.url, live.token);
  try {
    assert.deepEqual(await badge(page), ['badge warn', 'Waiting to start']);
    assert.deepEqual([await text(page, '#qs-equity'), await text(page, '#qs-pnl'), await text(page, '#mode-pill')], ['—', '—', 'LIVE']);
    assert.equal((await button(page, '#btn-stop')).label, 'Stop the live bot');
    await shot(page, 'chrome-waiting');
    await switchesToLiveWithoutScreen(page);
  } finally {
    await page.close();
  }
});

test('on the user\'s server: the badge says so, Settings is hidden, and a stopped bot is started from the desktop program', async () => {
  const paper = await ownPaper();
  const target = { port: paper.port }; // the proxy follows a restarted engine
  const proxy = await startServerProxy(target, live);
  const page = await pairedPage(`${proxy.url}/paper`, paper.token, { clock: true });
  try {
    assert.deepEqual(await badge(page), ['badge ok', 'Simulation running on your server']);
    assert.equal(await visible(page, '#btn-settings'), false);
    await confirmAndStop(page, { title: 'Stop the simulation bot?', last: 'It runs on your server: starting it again is done from the Quillmoor desktop program (the same button there, or the Run on a server tab).' });
    await untilStopped(page);
    const note = await text(page, '#stopped-note');
    assert.match(note, /runs on your server\. Start it again from the Quillmoor desktop program/);
    assert.doesNotMatch(note, /Terminal/);
    assert.equal(await page.locator('#stopped-cmd').count(), 0);
    assert.deepEqual(await button(page, '#btn-stop'), { label: 'Stopped', cls: 'btn', disabled: true, hidden: false });
    await shot(page, 'chrome-stopped-server');
    await page.close();

    // The desktop window with the bots on that server: Stop, then Start through server_control.
    const again = await paperBot(paper.home);
    started.push(again);
    target.port = again.port;
    const desk = await desktopPage(
      { get_endpoints: endpointsFor('local-token', null, null, { url: proxy.url, token: paper.token }), server_control: { node: true }, check_update: null },
      async (command, args) => {
        assert.deepEqual([command, args], ['server_control', { mode: 'paper', action: 'start' }]);
        const third = await paperBot(paper.home);
        started.push(third);
        target.port = third.port;
        return 'started';
      },
    );
    await desk.goto(`${live.url}/ui/`);
    await connected(desk);
    assert.deepEqual(await badge(desk), ['badge ok', 'Simulation running on your server']);
    await confirmAndStop(desk, { title: 'Stop the simulation bot?', last: 'You can start it again from this same button.' });
    await untilStopped(desk);
    assert.match(await text(desk, '#stopped-note'), /press Start the simulation bot on the left/);
    assert.deepEqual(await button(desk, '#btn-stop'), { label: 'Start the simulation bot', cls: 'btn btn-primary', disabled: false, hidden: false });
    await shot(desk, 'chrome-stopped-desktop');
    await desk.click('#btn-stop');
    await desk.waitForFunction(() => window.__calls.some(([c]) => c === 'server_control'));
    assert.equal(await text(desk, '#btn-stop'), 'Starting…');
    await desk.clock.runFor(4100);
    await connected(desk);
    assert.deepEqual(await badge(desk), ['badge ok', 'Simulation running on your server']);
    assert.equal(await visible(desk, '#stopped-note'), false);
    assert.equal((await button(desk, '#btn-stop')).label, 'Stop the simulation bot');
    await desk.close();
  } finally {
    await page.close().catch(() => {});
    await proxy.stop();
  }
});

test('in the desktop window: Stop, then Start through start_engine on a new port', async () => {
  const paper = await ownPaper(live.home);
  let next;
  const page = await desktopPage(
    { get_endpoints: endpointsFor(live.token, paper.port), start_engine: { node: true }, check_update: null },
    async (command, args) => {
      assert.deepEqual([command, args], ['start_engine', { mode: 'sim' }]);
      next = await paperBot(paper.home);
      started.push(next);
      return next.port;
    },
  );
  try {
    await page.goto(`${live.url}/ui/`);
    await connected(page);
    assert.equal(await visible(page, '#btn-settings'), false);
    await confirmAndStop(page, { title: 'Stop the simulation bot?', last: 'You can start it again from this same button.' });
    await untilStopped(page);
    await gone(paper);
    await page.click('#btn-stop');
    await page.waitForFunction(() => qm.store.connected === true, null, { timeout: 15000 });
    assert.equal(await page.evaluate(() => qm.store.settings.simPort), next.port);
    assert.deepEqual(await badge(page), ['badge ok', 'Simulation running']);
    assert.deepEqual(await button(page, '#btn-stop'), { label: 'Stop the simulation bot', cls: 'btn btn-danger-outline', disabled: false, hidden: false });
  } finally {
    await page.close();
  }
});

test('in the desktop window, an engine that runs but does not listen yet is starting, not offline', async () => {
  const paper = await ownPaper(live.home);
  const launching = { ...endpointsFor(live.token, null), sim: { running: true, port: null, url: null } };
  const page = await desktopPage({ get_endpoints: launching, check_update: null });
  try {
    await page.goto(`${live.url}/ui/`);
    const starting = 'The simulation bot is starting and reaching Kraken…';
    await page.waitForFunction((t) => document.querySelector('#view-dashboard').textContent.includes(t), starting);
    assert.deepEqual(await badge(page), ['badge warn', 'Starting the bot…']);
    await page.evaluate(() => window.qm.switchView('controls'));
    assert.equal(await text(page, '#view-controls'), starting);
    await page.evaluate(() => window.qm.switchView('dashboard'));
    await shot(page, 'chrome-engine-starting');
    await page.evaluate((answer) => { window.__answers.get_endpoints = answer; }, endpointsFor(live.token, paper.port));
    await page.clock.runFor(1000);
    await connected(page);
    assert.deepEqual(await badge(page), ['badge ok', 'Simulation running']);
  } finally {
    await page.close();
  }
});

test('switching to live asks for acceptance first; Not now keeps the simulation; accepting records it and starts the live engine', async () => {
  const paper = await ownPaper(live.home);
  const page = await desktopPage(
    {
      get_endpoints: endpointsFor(live.token, paper.port),
      legal_status: NOT_ACCEPTED,
      record_legal_acceptance: { throw: 'couldn\'t write legal_acceptance.json (No space left on device)' },
      start_engine: { node: true },
      check_update: null,
    },
    async (command, args) => {
      assert.deepEqual([command, args], ['start_engine', { mode: 'live' }]);
      return live.port;
    },
  );
  const calls = (name) => page.evaluate((n) => window.__calls.filter(([c]) => c === n).length, name);
  try {
    await page.goto(`${live.url}/ui/`);
    await connected(page);
    // Two quick clicks share one screen.
    await page.evaluate(() => {
      const live = document.querySelector('.mode-switch [data-mode="live"]');
      live.click();
      live.click();
    });
    await page.locator('#legal-gate .legal-box').waitFor();
    assert.equal(await page.locator('#legal-gate .legal-box').count(), 1);
    assert.equal(await calls('legal_status'), 1);
    assert.equal(await text(page, '#legal-title'), 'Before you trade with real money');
    await page.waitForFunction(() => document.querySelector('.legal-doc h1')?.textContent === 'Risk Disclosure');
    const state = () => page.evaluate(() => ({
      accept: document.querySelector('#legal-accept').disabled,
      hint: document.querySelector('#legal-hint').textContent,
      marks: [...document.querySelectorAll('.legal-mark')].map((m) => m.textContent),
    }));
    assert.deepEqual(await state(), { accept: true, hint: 'Open both documents to continue.', marks: ['✓', ''] });
    await page.check('#legal-agree');
    assert.deepEqual(await state(), { accept: true, hint: 'Open both documents to continue.', marks: ['✓', ''] });
    await shot(page, 'legal-acceptance');
    // "Legal & risk" does not paint over it; Escape does not close it.
    await page.evaluate(() => document.querySelector('#btn-legal').click());
    await page.keyboard.press('Escape');
    assert.equal(await page.getAttribute('#legal-gate', 'data-kind'), 'accept');
    await page.click('#legal-notnow');
    assert.equal(await visible(page, '#legal-gate'), false);
    assert.equal(await page.evaluate(() => qm.store.mode), 'paper');
    assert.equal(await calls('record_legal_acceptance'), 0);
    assert.equal(await calls('start_engine'), 0);

    // Accepting: both documents, the box; a failed recording keeps the screen.
    await page.click('.mode-switch [data-mode="live"]');
    await page.locator('#legal-gate .legal-box').waitFor();
    await page.click('.legal-tab[data-doc="EULA.md"]');
    await page.waitForFunction(() => document.querySelector('.legal-doc h1')?.textContent === 'Licence and Terms of Sale');
    assert.deepEqual(await state(), { accept: true, hint: 'Tick the box to confirm.', marks: ['✓', '✓'] });
    await page.check('#legal-agree');
    assert.deepEqual(await state(), { accept: false, hint: '', marks: ['✓', '✓'] });
    await page.click('#legal-accept');
    await page.waitForFunction(() => document.querySelector('#legal-hint').textContent.startsWith('That'));
    assert.equal(await text(page, '#legal-hint'), 'That couldn\'t be saved: couldn\'t write legal_acceptance.json (No space left on device)');
    assert.equal((await state()).accept, false);
    await page.evaluate(() => { delete window.__answers.record_legal_acceptance.throw; window.__answers.record_legal_acceptance = null; });
    await page.click('#legal-accept');
    await page.waitForFunction(() => qm.store.mode === 'live' && qm.store.connected);
    assert.equal(await visible(page, '#legal-gate'), false);
    assert.equal(await calls('start_engine'), 1);
    assert.equal(await page.evaluate(() => qm.store.settings.livePort), live.port);
    assert.deepEqual(await badge(page), ['badge warn', 'Waiting to start']);
    assert.deepEqual(await text(page, '#mode-pill'), 'LIVE');
    // Accepted now: switching back and forth shows no screen.
    await switchesToLiveWithoutScreen(page);
  } finally {
    await page.close();
  }
});

test('a live start refused for the Kraken key leads to the Kraken connection view; other refusals go to the banner; a saved key starts it', async () => {
  const paper = await ownPaper(live.home);
  const page = await desktopPage({
    get_endpoints: endpointsFor(live.token, paper.port),
    legal_status: { ...NOT_ACCEPTED, accepted: true, accepted_version: '2026-10-12', accepted_at: 1797000000 },
    start_engine: { throw: 'The live bot needs your Kraken key. Add it under Advanced → Kraken connection.' },
    check_update: null,
  });
  try {
    await page.goto(`${live.url}/ui/`);
    await connected(page);
    await page.click('.mode-switch [data-mode="live"]');
    await page.waitForFunction(() => document.querySelector('#view-title').textContent === 'Kraken connection');
    await page.locator('#key-notice').waitFor();
    assert.equal(await text(page, '#key-notice'), 'Add your Kraken key to use the live bot. The simulation keeps running meanwhile.');
    assert.equal(await visible(page, '#err-banner'), false);
    assert.equal(paper.running, true);
    await page.evaluate(() => qm.store.emit());
    assert.equal(await visible(page, '#key-notice'), true, 'a repaint keeps the notice');
    await shot(page, 'chrome-key-notice');
    await page.click('#nav [data-view="dashboard"]');
    assert.equal(await visible(page, '#key-notice'), false);

    await page.evaluate(() => { window.__answers.start_engine = { throw: 'Your bots run on your server, so no live bot is started on this computer.' }; });
    await page.click('.mode-switch [data-mode="paper"]');
    await page.click('.mode-switch [data-mode="live"]');
    await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'start_engine').length === 2);
    await page.locator('#err-banner').waitFor();
    assert.equal(await text(page, '#err-text'), 'Your bots run on your server, so no live bot is started on this computer.');
    // The live bot's failing polls do not take the reason away.
    await page.clock.runFor(11000);
    await page.waitForFunction(() => qm.store.connected === false);
    assert.equal(await text(page, '#err-text'), 'Your bots run on your server, so no live bot is started on this computer.');
    assert.deepEqual(await badge(page), ['badge bad', 'Live bot offline']);

    // The Kraken connection view saved a key: the live engine is started.
    await page.evaluate((port) => {
      window.__answers.start_engine = port;
      document.dispatchEvent(new CustomEvent('qm:credentialsSaved'));
    }, live.port);
    await connected(page);
    assert.equal(await page.evaluate(() => qm.store.settings.livePort), live.port);
    assert.deepEqual(await badge(page), ['badge warn', 'Waiting to start']);
  } finally {
    await page.close();
  }
});

test('the documents open in the viewer, again without a network, and a missing one says where to read it', async () => {
  const paper = await ownPaper();
  const page = await pairedPage(paper.url, paper.token);
  try {
    await page.click('#btn-legal');
    assert.equal(await text(page, '#legal-title'), 'Legal');
    assert.deepEqual(await page.$$eval('.legal-tab', (t) => t.map((x) => x.textContent)),
      ['Licence and Terms of Sale', 'Risk Disclosure', 'Refund Policy', 'Privacy Policy']);
    const titles = ['Licence and Terms of Sale', 'Risk Disclosure', 'Refund Policy', 'Privacy Policy'];
    for (const [i, file] of ['EULA.md', 'RISK.md', 'REFUNDS.md', 'PRIVACY.md'].entries()) {
      await page.click(`.legal-tab[data-doc="${file}"]`);
      await page.waitForFunction((t) => document.querySelector('.legal-doc h1')?.textContent === t, titles[i]);
    }
    await shot(page, 'legal-viewer');
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#legal-gate'), false);

    await page.context().setOffline(true);
    await page.click('#btn-legal');
    for (const [file, title] of [['RISK.md', 'Risk Disclosure'], ['PRIVACY.md', 'Privacy Policy']]) {
      await page.click(`.legal-tab[data-doc="${file}"]`);
      await page.waitForFunction((t) => document.querySelector('.legal-doc h1')?.textContent === t, title);
    }
    await page.click('#legal-close');
    await page.context().setOffline(false);

    // A document that cannot be loaded (a fresh page, nothing cached).
    await page.route('**/legal/REFUNDS.md', (route) => route.fulfill({ status: 404, body: 'no' }));
    await page.reload();
    await connected(page);
    await page.evaluate(() => import('./js/legal.js').then((m) => m.showDocs('REFUNDS.md')));
    await page.waitForFunction(() => document.querySelector('.legal-missing'));
    assert.equal(await text(page, '.legal-missing'), 'Refund Policy couldn\'t be opened on this computer. It can always be read on the website of Pellacor, the maker of Quillmoor.');
  } finally {
    await page.close();
  }
});

test('the update banner: offer, What\'s new, Later per version, confirmation, progress and an install error', async () => {
  const paper = await ownPaper();
  const start = Date.now();
  const page = await desktopPage({
    get_endpoints: endpointsFor(paper.token, paper.port),
    check_update: { version: '1.2.0', current_version: '1.1.0', notes: 'Faster start.\n<b>Not bold</b> & more', date: null },
    install_update: { hold: true },
  }, undefined, { clockAt: start });
  const calls = (name) => page.evaluate((n) => window.__calls.filter(([c]) => c === n).length, name);
  try {
    await page.goto(`${live.url}/ui/`);
    await connected(page);
    // The page's clock ran with the real one while it loaded, however long that took on this
    // machine; from here it moves only when told. The first check is due 30 s after the page
    // started, which lies between `start` and now.
    const loaded = await page.evaluate(() => Date.now()) - start;
    await page.clock.pauseAt(start + 20000);
    await page.clock.runFor(9000);
    assert.equal(await calls('check_update'), 0);
    await page.clock.runFor(loaded + 1500);
    await page.locator('#update-banner').waitFor();
    assert.equal(await text(page, '#update-banner .update-line'), 'Version 1.2.0 is available. You\'re on 1.1.0.');
    assert.deepEqual(await page.$$eval('#update-banner button', (b) => b.map((x) => x.textContent)), ['What\'s new', 'Update & restart', 'Later']);
    await shot(page, 'update-offer');

    await page.click('text=What\'s new');
    assert.equal(await text(page, '#modal-title'), 'What\'s new in 1.2.0');
    assert.equal(await page.innerText('#modal-body .update-notes'), 'Faster start.\n<b>Not bold</b> & more');
    assert.equal(await page.locator('#modal-body b').count(), 0);
    assert.equal(await text(page, '#modal-ok'), 'Close');
    await page.click('#modal-ok');

    await page.click('text=Later');
    assert.equal(await visible(page, '#update-banner'), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmoor.update.dismissed')), '1.2.0');
    // Six hours from load the same version stays put away; a newer one, without notes, offers again.
    await page.clock.runFor(6 * 3600 * 1000 - 30000);
    assert.equal(await calls('check_update'), 2);
    assert.equal(await visible(page, '#update-banner'), false);
    await page.evaluate(() => { window.__answers.check_update = { version: '1.3.0', current_version: '1.1.0', notes: '', date: null }; });
    await page.clock.runFor(6 * 3600 * 1000);
    await page.locator('#update-banner').waitFor();
    assert.deepEqual(await page.$$eval('#update-banner button', (b) => b.map((x) => x.textContent)), ['Update & restart', 'Later']);

    // With the simulation selected, open trades of the live bot are never mentioned.
    await page.evaluate(() => { qm.store.positions = [{ pair: 'BTC/USD' }]; });
    await page.click('text=Update & restart');
    assert.equal(await text(page, '#modal-title'), 'Update to version 1.3.0?');
    assert.equal(await text(page, '#modal-ok'), 'Update & restart');
    const body = await text(page, '#modal-body');
    assert.match(body, /Both bots will stop, the app will restart .* It takes about a minute\./);
    assert.doesNotMatch(body, /open trade/);
    await page.click('#modal-cancel');
    assert.equal(await calls('install_update'), 0);
    await page.evaluate(() => { qm.store.mode = 'live'; qm.store.positions = [{}, {}]; });
    await page.click('text=Update & restart');
    assert.match(await text(page, '#modal-body'), /You have 2 open trades\./);
    await page.click('#modal-ok');
    await page.evaluate(() => { qm.store.mode = 'paper'; qm.store.positions = []; }); // the paper engine behind it again
    assert.equal(await text(page, '#update-text'), 'Downloading version 1.3.0…');
    const fill = () => page.evaluate(() => document.querySelector('.update-fill').style.width);
    assert.equal(await fill(), '');
    const seen = [];
    for (const p of [null, 30, 60, 140, -5, 100]) {
      await page.evaluate((v) => window.__progress(v), p);
      seen.push(await fill());
      if (p === 60) await shot(page, 'update-progress');
    }
    assert.deepEqual(seen, ['100%', '30%', '60%', '100%', '0%', '100%']);
    assert.equal(await text(page, '#update-text'), 'Installing — the app will restart on its own…');
    // While installing no check runs.
    await page.clock.runFor(6 * 3600 * 1000);
    assert.equal(await calls('check_update'), 3);

    await page.evaluate(() => window.__held.reject('the package could not be replaced (os error 13).'));
    await page.locator('#err-banner').waitFor();
    assert.equal(await text(page, '#err-text'), 'The update couldn\'t be installed: the package could not be replaced (os error 13). Your bots were not changed.');
    assert.equal(await text(page, '#update-banner .update-title'), 'Version 1.3.0 is available.');
    await shot(page, 'update-error');

    // Bots on the user's server: they keep running.
    await page.evaluate(() => qm.store.saveSettings({ remote: { url: 'https://192.0.2.7', token: 't' } }));
    await page.click('text=Update & restart');
    assert.match(await text(page, '#modal-body'), /Your bots on the server keep running, since this updates the app on this computer only\./);
    await page.click('#modal-cancel');
  } finally {
    await page.close();
  }
});
