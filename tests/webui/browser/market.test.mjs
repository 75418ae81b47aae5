// What the page says about where the prices come from and how the bot comes back, against
// real engines: a bot on the test exchange names its made-up prices on every view that
// speaks of prices, a failing price download shows in the running line until one works
// again, and the start command shown after a stop, pasted into a shell, starts the engine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { realpathSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startEngine, engineProgram, runtimePort } from '../support/engines.mjs';
import { startTestExchange } from '../support/test_exchange.mjs';
import { launch, openPage, shot } from '../support/browser.mjs';

const PRESET = ['--if-new-preset', 'trend_rider'];
const REAL_WORDS = /real (Kraken )?prices|prices from Kraken/i;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

let browser;
let exchange;
let testBot; // downloads its prices from the test exchange
let realBot; // pointed at the exchange's own address, downloads off
const started = [];

before(async () => {
  exchange = await startTestExchange(['--synthetic']);
  [testBot, realBot] = await Promise.all([
    startEngine({ mode: 'paper', krakenUrl: exchange.url, fetch: true, args: PRESET }),
    startEngine({ mode: 'paper', env: { QUILLMOOR_KRAKEN_URL: '' }, args: PRESET }),
  ]);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await Promise.all([testBot?.stop(), realBot?.stop(), ...started.map((e) => e.stop())]);
  await exchange?.stop();
});

const text = (page, sel) => page.locator(sel).innerText();

// A page on the bot's own pages, once its status is ready.
async function pageOn(bot) {
  const page = await openPage(browser);
  await page.goto(`${bot.url}/ui/#token=${encodeURIComponent(bot.token)}&sim=${bot.port}`);
  await page.waitForFunction(() => window.qm?.store.connected === true && qm.store.status?.ready === true, null, { timeout: 20000 });
  return page;
}

test('on the test exchange every view that speaks of prices names them made-up, never real', async () => {
  const page = await pageOn(testBot);
  try {
    assert.equal(await page.evaluate(() => qm.store.status.market), 'test');
    const overview = await text(page, '#view-dashboard');
    assert.match(overview, /^Practice mode — play money on made-up prices from the test exchange\. Nothing here reaches your account\./);
    assert.match(overview, /Play money on made-up prices from the test exchange and real fees/);
    assert.equal(await text(page, '#conn-market'), 'On made-up prices from the test exchange');
    assert.doesNotMatch(overview + (await text(page, '.sidebar')), REAL_WORDS);
    await shot(page, 'market-test-overview');

    await page.evaluate(() => qm.switchView('simulation'));
    assert.equal(await page.locator('#sim-source option[value="stored"]').textContent(), 'Made-up prices from the test exchange');
    const backtest = await text(page, '#view-simulation');
    assert.match(backtest, /This bot's stored prices are made-up prices from the test exchange, not what happened on Kraken/);
    assert.doesNotMatch(backtest, REAL_WORDS);
    await shot(page, 'market-test-backtest');

    await page.evaluate(() => qm.switchView('guide'));
    const guide = await text(page, '#view-guide');
    assert.match(guide, /Simulation is play money on made-up prices from the test exchange with real fees/);
    assert.doesNotMatch(guide, REAL_WORDS);
    await shot(page, 'market-test-guide');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
  }

  // The exchange's own address keeps the words about real prices.
  const real = await pageOn(realBot);
  try {
    assert.equal(await real.evaluate(() => qm.store.status.market), 'kraken');
    assert.match(await text(real, '#view-dashboard'), /^Practice mode — play money on real Kraken prices\./);
    assert.equal(await real.locator('#conn-market').isVisible(), false);
    await real.evaluate(() => qm.switchView('simulation'));
    assert.equal(await real.locator('#sim-source option[value="stored"]').textContent(), 'Real prices from Kraken');
    await real.evaluate(() => qm.switchView('guide'));
    assert.match(await text(real, '#view-guide'), /Simulation is play money on real prices with real fees/);
  } finally {
    await real.close();
  }
});

test('a failing price download shows in the running line and the Overview until a download works again', async () => {
  const page = await pageOn(testBot);
  const badge = () => page.evaluate(() => [document.querySelector('#conn-badge').className, document.querySelector('#conn-text').textContent]);
  try {
    assert.deepEqual(await badge(), ['badge ok', 'Simulation running']);
    await exchange.control('fault', { path: '/0/public/OHLC', count: 100000, error: 'EService:Unavailable' });
    const before = Date.now() / 1000;
    await page.click('#btn-check');
    await page.waitForFunction(() => qm.store.status?.fetch_failed_since != null, null, { timeout: 20000 });
    const status = await page.evaluate(() => qm.store.status);
    assert.ok(status.fetch_failed_since >= before - 1 && status.fetch_failed_since <= Date.now() / 1000, String(status.fetch_failed_since));
    assert.match(status.fetch_error, /EService:Unavailable/);
    assert.equal(status.last_error, null); // an event, never a failed pass
    const when = await page.evaluate((t) => import('./js/util.js').then((u) => u.shortDate(t)), status.fetch_failed_since);
    await page.waitForFunction((w) => document.querySelector('#conn-text').textContent === `Couldn't fetch prices since ${w}`, when);
    assert.equal((await badge())[0], 'badge warn');
    assert.match(await text(page, '#view-dashboard'), new RegExp(`Couldn't fetch prices since ${when}: .*EService:Unavailable`));
    await shot(page, 'market-fetch-failed');

    const res = await fetch(`${exchange.url}/control/faults`, { method: 'DELETE' });
    assert.equal(res.status, 200);
    await page.click('#btn-check');
    await page.waitForFunction(() => document.querySelector('#conn-text').textContent === 'Simulation running', null, { timeout: 20000 });
    assert.equal(await page.evaluate(() => qm.store.status.fetch_error), null);
    assert.doesNotMatch(await text(page, '#view-dashboard'), /Couldn't fetch prices/);
  } finally {
    await fetch(`${exchange.url}/control/faults`, { method: 'DELETE' }).catch(() => {});
    await page.close();
  }
});

test('the start command shown after a stop, pasted into a shell, starts the engine again; the gate keeps it', async () => {
  // A data folder whose name needs quoting in a shell.
  const bot = await startEngine({ mode: 'paper', env: { QUILLMOOR_KRAKEN_URL: '' }, args: PRESET, dataName: "my bots 'q' $HOME" });
  started.push(bot);
  const want = `${realpathSync(engineProgram)} --mode paper --data-dir '${realpathSync(bot.data).replaceAll("'", "'\\''")}'`;
  const page = await pageOn(bot);
  let pasted = null;
  let exited = false;
  try {
    assert.equal(await page.evaluate(() => qm.store.status.start_command), want);
    await page.click('#btn-stop');
    await page.locator('#modal').waitFor();
    await page.click('#modal-ok');
    await page.waitForFunction(() => qm.store.stoppedByUser === true, null, { timeout: 20000 });
    const shown = await text(page, '#stopped-cmd');
    assert.equal(shown, want);
    await shot(page, 'market-stopped-command');

    // With no engine answering, the gate offers the same command.
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('qm:showGate')));
    const gate = await text(page, '#gate-diag');
    assert.ok(gate.includes(want), gate);
    assert.doesNotMatch(gate, /make run/);
    await shot(page, 'market-gate-kept-command');

    // Pasted into a shell (pointed at the test exchange, so nothing leaves this machine).
    const runtime = join(bot.data, 'runtime_paper.json');
    rmSync(runtime, { force: true });
    const env = { ...process.env, QUILLMOOR_HOME: bot.home, HOME: bot.user, QUILLMOOR_KRAKEN_URL: exchange.url };
    for (const k of ['QUILLMOOR_API_TOKEN', 'KRAKEN_API_KEY', 'KRAKEN_API_SECRET']) delete env[k];
    pasted = spawn('bash', ['-c', shown], { env, detached: true, stdio: 'ignore' });
    pasted.on('exit', () => { exited = true; });
    const port = await runtimePort(runtime, () => exited);
    assert.ok(port, 'the pasted command did not start the engine');
    const res = await fetch(`http://127.0.0.1:${port}/status`, { headers: { Authorization: `Bearer ${bot.token}` } });
    assert.equal(res.status, 200);
    assert.equal((await res.json()).ready, true);
  } finally {
    if (pasted && !exited) {
      process.kill(-pasted.pid, 'SIGTERM');
      for (let i = 0; i < 200 && !exited; i++) await pause(25);
      if (!exited) process.kill(-pasted.pid, 'SIGKILL');
    }
    await page.close();
  }
});
