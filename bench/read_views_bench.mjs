// The read views' repaint cost in Debian's chromium: one repaint of the Overview with 5,000
// equity points, 500 closed trades and 80 events, and of Activity with 2,000 event lines,
// each timed on the main thread from the store's change through style and layout.
// Run by `make bench` (QM_BUILD_DIR names the build whose engine and webui are used).
import { startEngine } from '../tests/webui/support/engines.mjs';
import { launch, testContext } from '../tests/webui/support/browser.mjs';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(2)} ms`;

const engine = await startEngine({ mode: 'paper' });
const browser = await launch();
try {
  const context = await testContext(browser);
  const page = await context.newPage();
  await page.goto(`${engine.url}/ui/#token=${encodeURIComponent(engine.token)}`);
  await page.waitForFunction(() => window.qm?.store.connected === true);

  // Fills the store with a busy bot's data; the poll is stopped so nothing replaces it.
  await page.evaluate(() => {
    const s = qm.store;
    s.stop();
    s._stopping = true;
    const now = Math.floor(Date.now() / 1000);
    const pairs = ['BTC/USD', 'ETH/USD', 'SOL/USD', 'XRP/USD'];
    s.status = { ...s.status, ready: true, equity: 1234.5, cash: 800, start: 1000, return_pct: 0.2345, trades: 500,
      enough_trades: true, open_positions: 3, max_positions: 5, resting_orders: 4, peak_equity: 1300, fees_paid: 55.2,
      breakeven_move: 0.0052, engine: 'trend', timeframe: '1h', last_tick_at: now - 30, next_fetch_at: now + 600,
      last_t: { 'BTC/USD': now - 3600, 'ETH/USD': now - 3600 }, fetching: true };
    s.equity = { start: 1000, equity: Array.from({ length: 5000 }, (_, i) => [now - (5000 - i) * 3600, 1000 + 200 * Math.sin(i / 90) + i / 20]),
      now: [now, 1234.5] };
    s.trades = Array.from({ length: 500 }, (_, i) => ({ engine: 'trend', pair: pairs[i % 4], side: 'long', qty: 0.01, entry: 100 + i,
      exit: 101 + i, reason: i % 3 ? 'take profit' : 'stop', fees: 0.4, pnl: (i % 3 ? 1 : -1) * (i % 17), opened_t: now - i * 7200 - 3600,
      closed_t: now - i * 7200 }));
    s.positions = pairs.slice(0, 3).map((pair, i) => ({ engine: 'trend', pair, side: 'long', qty: 1 + i, entry: 100, price: 101 + i,
      value: 101, stop: 95, tp: 120, unrealized: i - 1, unrealized_pct: (i - 1) / 100, opened_t: now - 7200 }));
    const kinds = (i, t) => [
      `${t} skip long ${pairs[i % 4]}: max positions`,
      `${t} OPEN long ${pairs[i % 4]} qty=0.004515 @ 41984.34 stop=39803.2 tp=None [trend]`,
      `${t} CLOSE long ${pairs[i % 4]} qty=0.004515 @ 42984.34 pnl=+4.51 (take profit)`,
      `${t} skip long ${pairs[i % 4]}: cooldown`,
      `${t} DCA add ${pairs[i % 4]} #1 @ 98.00 avg=98.99 qty=4.040816`,
      `${t} something the view does not know ${i}`,
    ][i % 6];
    // The n newest of a diary that has grown by `grown` lines: each poll brings one more.
    window.benchEvents = (n, grown = 0) => Array.from({ length: n }, (_, k) => {
      const i = k - grown;
      const d = new Date((now - i * 3600) * 1000).toISOString();
      return { id: 100000 - i, msg: kinds(i + 600000, `${d.slice(0, 10)} ${d.slice(11, 16)}`) };
    });
  });

  // Main-thread time of one repaint: the store's change, the view's rebuild, style and layout.
  // Each repaint takes a new reply with one more event line, as a poll after a candle gives.
  let grown = 0;
  const repaint = (view, events, n) => page.evaluate(({ view, events, n, from }) => {
    qm.switchView(view);
    const times = [];
    for (let i = 0; i < n; i++) {
      qm.store.events = window.benchEvents(events, from + i);
      const t0 = performance.now();
      qm.store.emit();
      document.body.getBoundingClientRect();
      void document.documentElement.offsetHeight;
      times.push(performance.now() - t0);
    }
    return times;
  }, { view, events, n, from: (grown += n) - n });

  // The first paint of Activity with 2,000 lines, on switching to it.
  const firstActivity = await page.evaluate(() => {
    qm.store.events = window.benchEvents(2000, 0);
    qm.switchView('dashboard');
    const t0 = performance.now();
    qm.switchView('activity');
    void document.documentElement.offsetHeight;
    return performance.now() - t0;
  });

  await repaint('dashboard', 80, 10);
  const overview = median(await repaint('dashboard', 80, 60));
  await repaint('activity', 2000, 5);
  const activity = median(await repaint('activity', 2000, 40));
  console.log('== read_views_bench (chromium, main thread per repaint, median)');
  console.log(`Overview, 5,000 equity points, 500 trades, 80 events  ${fmt(overview)}  (goal < 16 ms)`);
  console.log(`Activity, 2,000 event lines                           ${fmt(activity)}  (goal < 16 ms)`);
  console.log(`Activity, 2,000 event lines, first paint on switching ${fmt(firstActivity)}`);
} finally {
  await browser.close();
  await engine.stop();
}
