// The Kraken connection view in Chromium against engines pointed at the test exchange:
// saving a good key, a key without order rights, removing it, the other engine when the
// selected one is down, the server's texts and the refusal of plain http, and the desktop
// window's notice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startEngine, startServerProxy } from '../support/engines.mjs';
import { startTestExchange } from '../support/test_exchange.mjs';
import { launch, openPage, shot } from '../support/browser.mjs';

const KEY = 'ABCDkeyfor-testsWXYZ'; // 20 characters
const SECRET = Buffer.from('a private key for the tests').toString('base64');
const WEAK = 'WEAKkeywithoutorders';

let browser;
let exchange;
let paper;
let live;
let proxy;
let closedPort;

before(async () => {
  exchange = await startTestExchange();
  await exchange.control('key', { key: KEY, secret: SECRET, account: 'main' });
  await exchange.control('key', { key: WEAK, secret: SECRET, permissions: ['funds'], account: 'main' });
  await exchange.control('balance', { account: 'main', asset: 'ZUSD', amount: 250.5 });
  paper = await startEngine({ mode: 'paper', krakenUrl: exchange.url });
  live = await startEngine({ mode: 'live', home: paper.home, krakenUrl: exchange.url });
  proxy = await startServerProxy(paper, live);
  const s = http.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  closedPort = s.address().port;
  await new Promise((r) => s.close(r));
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  await Promise.all([paper?.stop(), live?.stop()]);
  await exchange?.stop();
});

const connected = (page) => page.waitForFunction(() => window.qm?.store.connected === true, null, { timeout: 10000 });
const text = (page, sel) => page.locator(sel).innerText();
const openSetup = (page) => page.evaluate(() => qm.switchView('setup'));

async function saveKey(page, key, secret) {
  await page.fill('#setup-key', key);
  await page.fill('#setup-secret', secret);
  await page.click('#setup-save');
}

async function removeKey(page) {
  await page.click('#setup-remove');
  await page.click('#modal-ok');
  await page.waitForSelector('#setup-key');
}

test('saving a good key shows the masked status, a key without order rights shows the refusal, removing clears it', async () => {
  const page = await openPage(browser);
  try {
    await page.goto(`${paper.url}/ui/#token=${encodeURIComponent(paper.token)}&sim=${paper.port}&live=${closedPort}`);
    await connected(page);
    await openSetup(page);
    await page.waitForSelector('#setup-key');
    assert.match(await text(page, '#view-setup'), /Connect your Kraken account/);
    assert.match(await text(page, '#view-setup'), /--mode live --confirm-live/);

    await page.fill('#setup-key', '  ');
    await page.click('#setup-save');
    assert.equal(await text(page, '#setup-msg'), 'Both fields are needed.');

    await saveKey(page, WEAK, SECRET);
    await page.waitForFunction(() => /rejected/.test(document.querySelector('#setup-msg').textContent));
    assert.match(await text(page, '#setup-msg'), /^Kraken rejected the key: .*can't read orders/);
    assert.equal(await page.inputValue('#setup-key'), WEAK, 'a refused save keeps the typed fields');
    assert.equal(await page.locator('#setup-save').isDisabled(), false);
    await shot(page, 'setup-refused');

    await saveKey(page, KEY, SECRET);
    await page.waitForSelector('#setup-masked');
    assert.equal(await text(page, '#setup-masked'), 'ABCD…WXYZ');
    assert.equal(await text(page, '#setup-kept'), 'On this computer only, readable by you alone');
    assert.equal(await text(page, '#setup-notice'),
      'Key saved. Kraken reports $250.50 USD available. The live bot uses it the next time it starts.');
    const kept = await page.evaluate(() => JSON.stringify([localStorage, sessionStorage, qm.store.settings, document.body.innerHTML]));
    assert.equal(kept.includes(SECRET), false, 'the secret is kept nowhere');
    await shot(page, 'setup-saved', { fullPage: true });

    await page.click('#setup-replace');
    assert.equal(await page.inputValue('#setup-key'), '');
    await page.click('#setup-cancel');
    await removeKey(page);
    const st = await page.evaluate(() => qm.store.api.credentials());
    assert.equal(st.configured, false);
  } finally {
    await page.close();
  }
});

test('with the selected bot\'s engine down, the key goes to the other engine', async () => {
  const page = await openPage(browser);
  try {
    await page.clock.install();
    await page.goto(`${paper.url}/ui/#token=${encodeURIComponent(paper.token)}&sim=${paper.port}&live=${closedPort}`);
    await connected(page);
    await page.evaluate(() => { qm.store.setMode('live'); qm.store.stop(); });
    // The page reached a bot, so the check for saved settings that reach none, a few seconds
    // after loading, leaves the view where it is.
    await page.clock.runFor(5000);
    assert.equal(await page.locator('#gate').isVisible(), false);
    await openSetup(page);
    await page.waitForSelector('#setup-key');
    await saveKey(page, KEY, SECRET);
    await page.waitForSelector('#setup-masked');
    await removeKey(page);
  } finally {
    await page.close();
  }
});

test('on the user\'s server the texts speak of the server, and a plain-http address gets no key', async () => {
  const page = await openPage(browser);
  try {
    await page.goto(`${proxy.url}/live/ui/#token=${encodeURIComponent(paper.token)}`);
    await connected(page);
    await openSetup(page);
    await saveKey(page, KEY, SECRET);
    await page.waitForSelector('#setup-masked');
    assert.equal(await text(page, '#setup-kept'), 'On your server, readable by the bots alone');
    assert.doesNotMatch(await text(page, '#setup-notice'), /now|computer/);
    const card = await text(page, '#view-setup');
    assert.doesNotMatch(card, /this computer|Live port|--mode|api_token|Change connection/);
    await shot(page, 'setup-server', { fullPage: true });
    await removeKey(page);

    const sent = [];
    await page.route('http://192.0.2.7/**', (route) => {
      sent.push(route.request().url());
      route.abort();
    });
    await page.evaluate(() => {
      qm.store.saveSettings({ remote: { url: 'http://192.0.2.7', token: 't' } });
      qm.store.stop();
    });
    await saveKey(page, KEY, SECRET);
    assert.match(await text(page, '#setup-msg'), /plain http .* unencrypted/);
    assert.deepEqual(sent.filter((u) => u.includes('credentials')), []);
  } finally {
    await page.close();
  }
});

test('in the desktop window a saved key announces the live bot\'s start and sends the saved event', async () => {
  const fake = ({ token, port }) => {
    window.quillmoorDesktop = {
      invoke: async (command) => {
        if (command !== 'get_endpoints') throw 'unknown command';
        return { token, sim: { running: true, port, url: null }, live: { running: false, port: null, url: null }, data_dir: '/tmp', credentials: false, server: null };
      },
      listen: async () => () => {},
    };
    document.addEventListener('qm:credentialsSaved', () => { window.savedEvents = (window.savedEvents ?? 0) + 1; });
  };
  const page = await openPage(browser, { init: { fn: fake, arg: { token: paper.token, port: paper.port } } });
  try {
    await page.goto(`${paper.url}/ui/`);
    await connected(page);
    await openSetup(page);
    await saveKey(page, KEY, SECRET);
    await page.waitForSelector('#setup-notice');
    assert.match(await text(page, '#setup-notice'), /Starting the live bot now — it will wait for a budget before it trades\.$/);
    assert.equal(await page.evaluate(() => window.savedEvents), 1);
    assert.equal(await page.locator('text=Where the bots are').count(), 0);
    await shot(page, 'setup-desktop', { fullPage: true });
    await removeKey(page);
  } finally {
    await page.close();
  }
});
