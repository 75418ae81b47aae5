// Debian's chromium driven by playwright-core for the page's tests (never a downloaded
// browser), with the flags that keep it off the network, browser contexts whose pages let
// the tests in through `window.qm`, and a folder for screenshots.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir } from './engines.mjs';

export const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';
export const shotsDir = join(buildDir, '..', 'webui-shots');

// playwright starts chromium headless with a fresh temporary --user-data-dir of its own.
export function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export function shot(page, name, options = {}) {
  mkdirSync(shotsDir, { recursive: true });
  return page.screenshot({ path: join(shotsDir, `${name}.png`), ...options });
}

// A browser context whose pages expose `window.qm` to the tests: the page gives it only
// when `qmTestHooks` is set before its scripts run, which nothing but a test does.
export async function testContext(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
  await context.addInitScript(() => {
    window.qmTestHooks = true;
  });
  return context;
}

// A page that records the browser's complaints (script errors, refused policies).
export async function openPage(browser, { viewport = { width: 1280, height: 860 }, init } = {}) {
  const context = await testContext(browser, { viewport });
  if (init) await context.addInitScript(init.fn, init.arg);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) problems.push(m.text());
  });
  page.problems = problems;
  page.close = ((close) => async () => {
    await close();
    await context.close();
  })(page.close.bind(page));
  return page;
}
