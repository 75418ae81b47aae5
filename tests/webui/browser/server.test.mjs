// The Run on a server tab in Chromium with a fake desktop bridge whose answers each case
// scripts, and real engines behind a loopback proxy playing the user's server: set-up with
// and without a key, the install with its growing output, a failed install, the connected
// view with both bots, restart and log, the phone link and its QR code, leaving the server.
// Screenshots go to build/webui-shots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startEngine, startServerProxy } from '../support/engines.mjs';
import { launch, openPage, shot, shotsDir } from '../support/browser.mjs';

let browser;
let paper;
let live;
let proxy;

before(async () => {
  paper = await startEngine({ mode: 'paper' });
  live = await startEngine({ mode: 'live', home: paper.home });
  proxy = await startServerProxy(paper, live);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  await Promise.all([paper?.stop(), live?.stop()]);
});

// The desktop bridge as the page sees it, scripted through window.__fake: `info` is the saved
// record, `log` the install log, `answers[command]` a value or { error }, and commands in
// `hold` stay open until the case settles `pending[command]`. After a disconnect the
// simulation engine's port comes only after `simLateBy` more asks.
function fakeBridge({ token, simPort, info, keyPending, movePending }) {
  const f = { calls: [], info, key: keyPending ? null : 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyKeyKey quillmoor-app', log: '', legal: true, answers: {}, hold: [], pending: {}, simLateBy: 0 };
  if (movePending) f.answers.server_pending = { value: movePending };
  window.__fake = f;
  const held = (command) =>
    new Promise((resolve, reject) => {
      f.pending[command] = { resolve, reject };
    });
  window.quillmoorDesktop = {
    invoke: async (command, args) => {
      f.calls.push([command, args ?? {}]);
      if (command === 'get_endpoints') {
        const late = f.simLateBy > 0;
        if (late) f.simLateBy -= 1;
        return { token, sim: { running: true, port: late ? null : simPort, url: null }, live: { running: false, port: null, url: null }, data_dir: '/tmp', credentials: true, server: f.info };
      }
      if (command === 'legal_status') return { accepted: f.legal, accepted_version: null, accepted_at: null, current_version: '2026-10-12' };
      if (command === 'server_info') return f.info;
      if (command === 'server_log') return f.log;
      if (command === 'server_key' && f.key === null) return held(command);
      if (command === 'server_key') return f.key;
      if (f.hold.includes(command)) return held(command);
      const a = f.answers[command];
      if (a && 'error' in a) throw a.error;
      if (command === 'server_disconnect') f.info = null;
      return a ? a.value : null;
    },
    listen: async () => () => {},
  };
}

const record = (over = {}) => ({ host: 'root@203.0.113.10', url: `${proxy.url}/`, token: paper.token, version: '1.4.0', installed_at: 1767225600, https_ok: false, ...over });

// Opens the page in the "desktop window" on the Server tab.
async function openServerTab({ info = null, keyPending = false, clock = false, movePending = null } = {}) {
  const page = await openPage(browser, { init: { fn: fakeBridge, arg: { token: paper.token, simPort: paper.port, info, keyPending, movePending } } });
  if (clock) await page.clock.install();
  await page.goto(`${paper.url}/ui/`);
  await page.waitForFunction(() => window.qm?.store, null, { timeout: 10000 });
  await page.evaluate(() => qm.switchView('server'));
  return page;
}

const text = (page, sel) => page.locator(sel).innerText();
const calls = (page, command) => page.evaluate((c) => __fake.calls.filter(([n]) => n === c).map(([, a]) => a), command);
const result = (page) => text(page, '[data-part="result"]');
// The whole tab in one picture: the page scrolls inside its own layout, so the window grows.
async function tallShot(page, name) {
  const height = await page.evaluate(() => document.querySelector('#view-server').scrollHeight + 200);
  await page.setViewportSize({ width: 1280, height: Math.max(860, height) });
  await shot(page, name);
  await page.setViewportSize({ width: 1280, height: 860 });
}
const fake = (page, fn, arg) => page.evaluate(fn, arg);
const answered = (page) =>
  page.waitForFunction(() => ['live', 'paper'].every((m) => document.querySelector(`[data-bot="${m}"]`)?.textContent === 'waiting to start'), null, { timeout: 15000 });

// Answers the open dialog (its title checked) and gives its body's text.
async function confirmDialog(page, title, answer = true) {
  await page.locator('#modal:not([hidden])').waitFor();
  assert.equal(await text(page, '#modal-title'), title);
  const body = await text(page, '#modal-body');
  await page.click(answer ? '#modal-ok' : '#modal-cancel');
  return body;
}

// Starts an install of 203.0.113.10 that stays open until the case settles it; answers the
// question's body.
async function startInstall(page) {
  await fake(page, () => { __fake.hold.push('server_install'); });
  await page.fill('#srv-address', '203.0.113.10');
  await page.click('[data-act="install"]');
  return confirmDialog(page, 'Put Quillmoor on this server?');
}

test('set-up: the key, the address checks and the install with its growing output', async () => {
  const page = await openServerTab({ keyPending: true });
  try {
    await page.getByText('making a key…').waitFor();
    assert.equal(await page.locator('[data-act="install"]').isDisabled(), true);
    await shot(page, 'server-no-key');
    await fake(page, () => __fake.pending.server_key.resolve('ssh-ed25519 AAAAC3Nza <b>key</b> quillmoor-app'));
    await page.getByText('ssh-ed25519 AAAAC3Nza <b>key</b> quillmoor-app').waitFor();

    // Refusals before anything is sent.
    await page.click('[data-act="install"]');
    assert.equal(await result(page), 'Type the server’s public IP address first.');
    await page.fill('#srv-address', ' admin@10.20.30.40:2222 ');
    await page.click('[data-act="install"]');
    assert.match(await result(page), /^10\.20\.30\.40 is a private address — it only works inside/);
    await fake(page, () => { __fake.legal = false; });
    await page.fill('#srv-address', '203.0.113.10');
    await page.click('[data-act="install"]');
    assert.equal(await result(page), 'A server runs your live bot too, so the licence and risk disclosure have to be accepted first.');
    await fake(page, () => { __fake.legal = true; });
    assert.deepEqual(await calls(page, 'server_install'), []);

    // Without "Move my bots over": the red warning, and no word about stopping first.
    await page.uncheck('#srv-bring');
    await page.getByText('Leave this on if the live bot has anything open.').waitFor();
    assert.equal(await page.inputValue('#srv-address'), '203.0.113.10');
    await page.click('[data-act="install"]');
    assert.doesNotMatch(await confirmDialog(page, 'Put Quillmoor on this server?', false), /stop first/);
    assert.deepEqual(await calls(page, 'server_install'), []);
  } finally {
    await page.close();
  }

  const run = await openServerTab();
  try {
    assert.match(await startInstall(run), /203\.0\.113\.10[\s\S]*stop first/);
    await run.getByText('Installing…').waitFor();
    assert.deepEqual(await calls(run, 'server_install'), [{ host: '203.0.113.10', bring: true }]);
    assert.equal(await run.locator('#srv-address').isDisabled(), true);
    await fake(run, () => { __fake.log = '==> Connecting to the server\nQUILLMOOR_TOKEN=secret-token\n<img src=x onerror=alert(1)>\n'; });
    await run.getByText('<img src=x onerror=alert(1)>').waitFor();
    await run.getByText('Working — this takes 2 to 5 minutes the first time').waitFor();
    await fake(run, () => { __fake.log += [...Array(40)].map((_, i) => `    step ${i + 1} of the installer`).join('\n'); });
    await run.getByText('step 40 of the installer').waitFor();
    const box = run.locator('[data-part="output"]');
    assert.equal(await box.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight <= 20), true);
    assert.doesNotMatch(await box.innerText(), /secret-token/);
    await tallShot(run, 'server-installing');

    await fake(run, (rec) => {
      __fake.info = rec;
      __fake.pending.server_install.resolve(rec);
    }, record());
    await run.getByText('Done — your bots now run on the server. Every tab shows them from here on.').waitFor();
    // The test's engines wait for candles they are never given.
    await answered(run);
    assert.equal(await text(run, '[data-bot="live"]'), 'waiting to start');
    assert.deepEqual(await run.evaluate(() => [qm.store.isRemote, qm.store.baseUrl()]), [true, `${proxy.url}/paper`]);
    assert.deepEqual(run.problems, []);
    await tallShot(run, 'server-installed');
  } finally {
    await run.close();
  }
});

test('a failed install shows its error and output; a key that cannot be made shows why', async () => {
  const page = await openServerTab();
  try {
    await startInstall(page);
    await fake(page, () => {
      __fake.log = '==> Connecting to the server\nERROR: Permission denied (publickey).\n';
      __fake.pending.server_install.reject("The server refused this app's key. When you made the server, the key shown in step 1 has to be added to it.");
    });
    await page.getByText('What happened').waitFor();
    assert.match(await result(page), /^The server refused this app's key\./);
    assert.equal(await page.locator('[data-part="result"] .banner-error').count(), 1);
    assert.equal(await text(page, '[data-part="output"]'), '==> Connecting to the server\nERROR: Permission denied (publickey).');
    assert.equal(await page.locator('[data-act="install"]').innerText(), 'Install on my server');
    await tallShot(page, 'server-install-failed');
  } finally {
    await page.close();
  }

  const noKey = await openServerTab({ keyPending: true });
  try {
    await noKey.getByText('making a key…').waitFor();
    await fake(noKey, () => __fake.pending.server_key.reject("couldn't run ssh-keygen (<i>No such file</i>)."));
    await noKey.getByText("couldn't run ssh-keygen (<i>No such file</i>).").waitFor();
    assert.equal(await noKey.locator('.srv i').count(), 0);
  } finally {
    await noKey.close();
  }
});

test('connected: both bots, restart, the server log, the phone link masked until shown, and its QR code', async () => {
  const info = record({ token: paper.token });
  const page = await openServerTab({ info });
  try {
    await answered(page);
    assert.equal(await text(page, '[data-part="host"]'), 'root@203.0.113.10');

    await fake(page, () => { __fake.answers.server_control = { value: 'restarted\n' }; });
    await page.click('[data-act="restart-live"]');
    await page.getByText('The live bot restarted on the server.').waitFor();
    await fake(page, () => { __fake.answers.server_control = { value: '<script>alert(1)</script>\nengine ready' }; });
    await page.click('[data-act="log"]');
    await page.locator('[data-part="server-log"]').waitFor();
    assert.equal(await text(page, '[data-part="server-log"]'), '<script>alert(1)</script>\nengine ready');
    assert.equal(await page.locator('[data-part="result"]').count(), 0);
    assert.deepEqual(await calls(page, 'server_control'), [{ mode: 'live', action: 'restart' }, { mode: 'live', action: 'log' }]);
    await fake(page, () => { __fake.answers.server_control = { error: 'The server connection dropped.' }; });
    await page.click('[data-act="restart-paper"]');
    await page.getByText('The server connection dropped.').waitFor();

    // The link and its token stay hidden until Show.
    const link = `${proxy.url}/live/ui/#token=${encodeURIComponent(paper.token)}`;
    assert.doesNotMatch(await text(page, '[data-part="link"]'), new RegExp(paper.token));
    assert.equal(await page.locator('.srv-qr-box svg').count(), 0);
    await page.getByText('the first time the phone\'s browser asks whether to trust it', { exact: false }).waitFor();
    await page.click('[data-act="show-link"]');
    assert.equal(await text(page, '[data-part="link"]'), link);
    await page.click('[data-part="qr"] summary');
    const svg = page.locator('.srv-qr-box svg');
    await svg.waitFor();
    assert.deepEqual(await svg.evaluate((s) => [s.getAttribute('width'), s.getAttribute('height')]), ['220', '220']);
    await page.click('[data-act="check"]');
    await answered(page);
    assert.equal(await page.locator('.srv-qr-box svg').count(), 1); // still open after the repaint
    const png = join(shotsDir, 'server-qr.png');
    await svg.screenshot({ path: png });
    assert.equal(execFileSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' }).trim(), link);
    assert.deepEqual(page.problems, []);
    await tallShot(page, 'server-connected');
    await page.setViewportSize({ width: 390, height: 844 });
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
    await shot(page, 'server-phone');
  } finally {
    await page.close();
  }
});

test('a server whose bots do not answer says so; a record written by a failed install lands in the connected view', async () => {
  const page = await openServerTab({ info: record({ url: 'http://127.0.0.1:9' }) });
  try {
    await page.locator('[data-bot="live"].neg').waitFor({ timeout: 20000 });
    assert.equal(await text(page, '[data-bot="paper"]'), 'not answering');
    await page.getByText('The server’s secure address isn’t ready yet — the certificate can take a few minutes after installing. Check again shortly.').waitFor();
    await tallShot(page, 'server-not-answering');
  } finally {
    await page.close();
  }

  const failed = await openServerTab();
  try {
    await startInstall(failed);
    await fake(failed, (rec) => {
      __fake.log = '==> Connecting to the server\nQUILLMOOR_SERVICES_STARTED\nERROR: health check\n';
      __fake.info = rec;
      __fake.pending.server_install.reject('health check The bots did start on the server, so this app now shows them there.');
    }, record());
    await failed.getByRole('heading', { name: 'Your server' }).waitFor();
    assert.match(await result(failed), /^health check The bots did start/);
    assert.equal(await text(failed, '[data-part="output"]'), '==> Connecting to the server\nERROR: health check');
    assert.equal(await failed.evaluate(() => qm.store.isRemote), true);
  } finally {
    await failed.close();
  }
});

test('an install whose end was never seen: Install again goes to the same address, Forget clears the mark', async () => {
  const page = await openServerTab({ movePending: { host: 'root@203.0.113.10:2222', since: 1767225600 } });
  try {
    const card = page.locator('[data-part="pending"]');
    await card.getByText('Your bots may be moving to your server').waitFor();
    assert.match(await card.innerText(), /root@203\.0\.113\.10:2222[\s\S]*live bot on this computer stays stopped/);
    await tallShot(page, 'server-move-pending');

    await fake(page, () => { __fake.hold.push('server_install'); });
    await page.click('[data-act="install-again"]');
    assert.match(await confirmDialog(page, 'Put Quillmoor on this server?'), /root@203\.0\.113\.10:2222/);
    await page.getByText('Installing…').waitFor();
    assert.equal(await card.count(), 0);
    assert.deepEqual(await calls(page, 'server_install'), [{ host: 'root@203.0.113.10:2222', bring: true }]);
    await fake(page, () => __fake.pending.server_install.reject('The server said: Connection closed by remote host. The install may still be finishing on the server.'));
    await page.getByText('Connection closed by remote host', { exact: false }).waitFor();
    await card.waitFor();

    await fake(page, () => {
      __fake.answers.server_disconnect = { value: 'This app has forgotten the server. Anything still running there keeps running.' };
      delete __fake.answers.server_pending;
    });
    await page.click('[data-act="forget-pending"]');
    await confirmDialog(page, 'Forget this server?');
    await page.getByText('This app has forgotten the server.', { exact: false }).waitFor();
    assert.equal(await card.count(), 0);
    assert.deepEqual(await calls(page, 'server_disconnect'), [{ moveBack: false }]);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }
});

test('forgetting and moving back: confirmed first, failures keep the server, and the page waits for the local simulation', async () => {
  const page = await openServerTab({ info: record(), clock: true });
  try {
    await page.getByRole('heading', { name: 'Your server' }).waitFor();
    await fake(page, () => { __fake.answers.server_disconnect = { error: "couldn't stop the bots on the server, so nothing was moved: The server connection dropped." }; });
    await page.click('[data-act="move-back"]');
    assert.match(await confirmDialog(page, 'Move the bots back to this computer?'), /switch that restriction off/);
    await page.getByText("couldn't stop the bots on the server, so nothing was moved", { exact: false }).waitFor();
    assert.equal(await page.locator('[data-part="host"]').count(), 1);

    await page.click('[data-act="forget"]');
    await page.locator('#modal-ok.btn-danger').waitFor();
    await confirmDialog(page, 'Forget this server?', false);
    assert.deepEqual(await calls(page, 'server_disconnect'), [{ moveBack: true }]);

    // The simulation engine here answers only after 40 more asks: past the 30 tries a server
    // gets, within the 60 that a cold start gets.
    await fake(page, () => {
      __fake.answers.server_disconnect = { value: 'This app has forgotten the server. Anything still running there keeps running.' };
      __fake.simLateBy = 40;
    });
    await page.click('[data-act="forget"]');
    await confirmDialog(page, 'Forget this server?');
    await page.getByText('This app has forgotten the server. Anything still running there keeps running.').waitFor();
    await page.clock.runFor(45000);
    await page.waitForFunction((port) => qm.store.settings.simPort === port && !qm.store.isRemote, paper.port, { timeout: 10000 });
    assert.deepEqual((await calls(page, 'server_disconnect')).at(-1), { moveBack: false });
    await page.getByText('1 · Rent a server').waitFor();
    assert.equal(await page.evaluate(() => qm.store.baseUrl()), paper.url);
    await tallShot(page, 'server-forgotten');
  } finally {
    await page.close();
  }
});

test('in a plain browser the tab only explains, and names the server the page came from', async () => {
  const page = await openPage(browser);
  try {
    await page.goto(`${proxy.url}/live/ui/#token=${encodeURIComponent(paper.token)}`);
    await page.waitForFunction(() => window.qm?.store, null, { timeout: 10000 });
    await page.evaluate(() => qm.switchView('server'));
    await page.getByText("You're looking at your server").waitFor();
    assert.match(await text(page, '#view-server'), new RegExp(`served by the bots on your server at ${proxy.url.replace(/[.]/g, '\\.')}`));
    assert.doesNotMatch(await text(page, '#view-server'), /Rent a server/);
  } finally {
    await page.close();
  }
});
