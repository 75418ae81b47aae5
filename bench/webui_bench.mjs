// The page's speed in Debian's chromium against a real simulation engine: time from
// navigation to the first painted shell, main-thread time of one poll (its requests, the
// store update and the repaint; the first with /presets), and the JS heap over 1,000 polls.
// Run by `make bench` (QM_BUILD_DIR names the build whose engine and webui are used).
import { startEngine } from '../tests/webui/support/engines.mjs';
import { launch, testContext } from '../tests/webui/support/browser.mjs';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(2)} ms`;

const engine = await startEngine({ mode: 'paper' });
const browser = await launch();
try {
  const url = `${engine.url}/ui/#token=${encodeURIComponent(engine.token)}`;

  // First painted shell: the app shown and a frame drawn after it, from navigation start.
  const firstPaint = [];
  for (let i = 0; i < 15; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'commit' });
    const ms = await page.evaluate(
      () => new Promise((resolve) => {
        const done = () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
        const check = () => (document.getElementById('app')?.hidden === false ? done() : setTimeout(check, 1));
        check();
      }),
    );
    firstPaint.push(ms);
    await context.close();
  }

  const context = await testContext(browser);
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.qm?.store.connected === true);
  await page.evaluate(() => qm.store.stop());
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async (name) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === name).value;

  // Main-thread time of polls: task time in the renderer across a batch, per poll.
  const pollCost = async (n, withPresets) => {
    const before = await metric('TaskDuration');
    await page.evaluate(async ({ n, withPresets }) => {
      for (let i = 0; i < n; i++) {
        if (withPresets) qm.store.presets = null;
        await qm.store.refresh();
      }
    }, { n, withPresets });
    return ((await metric('TaskDuration')) - before) * 1000 / n;
  };
  await pollCost(20, false);
  const poll = await pollCost(200, false);
  const pollPresets = await pollCost(100, true);

  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await metric('JSHeapUsedSize')) / 1024;
  };
  const heaps = [await heap()];
  for (let k = 0; k < 4; k++) {
    await page.evaluate(async () => {
      for (let i = 0; i < 250; i++) await qm.store.refresh();
    });
    heaps.push(await heap());
  }

  console.log('== webui_bench (chromium, loopback engine)');
  console.log(`first painted shell   median ${fmt(median(firstPaint))}  max ${fmt(Math.max(...firstPaint))}  (goal < 300 ms)`);
  console.log(`one poll, main thread ${fmt(poll)}  with /presets ${fmt(pollPresets)}  (goal < 16 ms)`);
  console.log(`JS heap after 0/250/500/750/1000 polls  ${heaps.map((h) => `${h.toFixed(0)} KiB`).join(' / ')}`);
} finally {
  await browser.close();
  await engine.stop();
}
