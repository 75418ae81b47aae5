// Activity's reading of the engine's event lines: the lines real engine runs print (each
// known kind becomes its sentence), the worked lines of every kind, the folding of skip
// runs, the number forms the engine prints, escaping, and the hand-read UTC time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { backtestLines, engineLines, engineLineOpenings } from '../support/event_lines.mjs';

process.env.TZ = 'UTC';
const u = await import('../../../webui/js/util.js');
const a = await import('../../../webui/js/views/activity.js');
u.setLocale('en-US');
a.setActivityLocale('en-US');

const T = '2026-09-16 14:00';
const T2 = '2026-09-16 13:00';
const ev = (...lines) => lines.map((msg) => ({ msg }));
const one = (body, time = T) => a.translate(ev(`${time} ${body}`))[0];
const plain = (markup) => String(markup).replace(/<[^>]+>/g, '').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
const isRaw = (row) => plain(row.text) === row.raw.slice(17);

// Openings of engine lines the view shows as written (the rest each have a sentence).
const SHOWN_RAW = ['NEEDS ATTENTION: ', 'NEEDS ATTENTION: DCA buy ',
  'NEEDS ATTENTION: an order recorded before the restart cannot be read (',
  'NEEDS ATTENTION: another bot may be trading this Kraken key — run only one live bot per key',
  'NEEDS ATTENTION: could not learn whether ',
  'NEEDS ATTENTION: untracked order ', 'SENT ', 'TP touched ',
  'cancel ', 'cancelled ', 'cancelled untracked Quillmoor order ', 'chart speed ', 'could not check whether ',
  'could not list open orders at start: ', 'order poll failed: ', 'pair info for ', 'post-only ', 'settings changed: ',
  'skip stale ', 'stop for ', 'the saved settings listed '];
const READ = ['CANCEL ', 'CLOSE ', 'DCA add ', 'GRID ', 'GRID STOP ', 'LIVE resumed: ', 'OPEN ', 'PAUSED: ',
  'PAUSED by you — no new entries; exits and stops keep working', 'WARNING grid step ', 'candle fetch failed: ',
  'live budget ', 'new setting ', 'resumed by you (was: ', 'settings changed on restart: ', 'skip ', 'skip long '];

test('every kind of event line the engine writes is either read or deliberately shown raw', () => {
  const openings = [...engineLineOpenings()].sort();
  assert.deepEqual(openings, [...READ, ...SHOWN_RAW].sort(),
    'an engine event line was added or changed: give it a sentence or list it as shown raw');
});

test('the backtester\'s real lines for every preset and regime all become sentences', () => {
  const lines = backtestLines();
  const kinds = new Map();
  for (const line of lines) {
    const row = a.translate(ev(line))[0];
    const head = line.slice(17).split(' ').slice(0, line.includes(' STOP ') ? 2 : 1).join(' ');
    kinds.set(head, (kinds.get(head) ?? 0) + 1);
    assert.ok(!isRaw(row), `left raw: ${line}`);
    assert.equal(row.when, line.slice(0, 16));
  }
  for (const k of ['OPEN', 'CLOSE', 'skip', 'DCA', 'GRID', 'GRID STOP', 'PAUSED:']) assert.ok(kinds.has(k), `no ${k} line was printed`);
  // the whole newest-first diary folds without losing a line
  const rows = a.translate(ev(...lines.reverse()));
  assert.equal(rows.reduce((n, r) => n + r.raw.split('\n').length, 0), lines.length);
});

test('a paper engine\'s own lines become sentences', async () => {
  const lines = await engineLines();
  const heads = lines.map((l) => l.slice(17, 30));
  for (const start of ['PAPER started', 'GRID ', 'PAUSED by you', 'resumed by y']) {
    assert.ok(heads.some((h) => h.startsWith(start)), `the engine printed no ${start} line: ${lines.join('\n')}`);
  }
  for (const line of lines) assert.ok(!isRaw(a.translate(ev(line))[0]), `left raw: ${line}`);
});

test('each kind of line reads as its sentence', () => {
  const cases = [
    ['OPEN long SOL/USD qty=3.095304 @ 107.57 stop=None tp=None [grid]', 'open', 'Bought 3.0953 SOL/USD at 107.57 ladder'],
    ['OPEN long BTC/USD qty=0.004515 @ 41984.34 stop=39803.236357100504 tp=44000.5 [trend]', 'open',
      'Bought 0.004515 BTC/USD at 41,984.3 — will sell if it falls to 39,803.2 — or if it rises to 44,000.5 trend'],
    ['OPEN long PEPE/USD qty=120000.000000 @ 1.2e-05 stop=1.1e-05 tp=None [quant]', 'open',
      'Bought 120000.00 PEPE/USD at 0.00001 — will sell if it falls to 0.00001 quant'],
    ['CLOSE long BTC/USD qty=1.000000 @ 100.00 pnl=-0.00 (stop)', 'win', 'Sold 1.0000 BTC/USD at 100.00 for +$0.00 — hit its safety net'],
    ['CLOSE long BTC/USD qty=1.000000 @ 100.00 pnl=-12.50 (dca tp)', 'loss', 'Sold 1.0000 BTC/USD at 100.00 for −$12.50 — hit its profit target'],
    ['CLOSE long BTC/USD qty=1.000000 @ 100.00 pnl=+1234.5 (liquidated)', 'win', 'Sold 1.0000 BTC/USD at 100.00 for +$1,234.50 — liquidated'],
    ['DCA add BTC/USD #2 @ 98.00 avg=98.99 qty=4.040816', 'open',
      'Bought more BTC/USD at 98.00 (follow-up buy #2) — now holding 4.0408 at an average of 98.99'],
    ['CANCEL entry buy ETH/USD @ 3000.5 (timed out)', '', 'Gave up waiting to buy ETH/USD at 3,000.5 — cancelled the order'],
    ['PAUSED: 3 losing trades in a row', 'warn', 'Paused itself — 3 losing trades in a row. No new trades until you resume it.'],
    ['PAUSED by you — no new entries; exits and stops keep working', 'warn', 'You paused it. Open trades are still watched and will still sell.'],
    ['resumed by you (was: drawdown 20.0% from peak)', '', 'You resumed it (it had stopped because: drawdown 20.0% from peak)'],
    ['resumed by hand', '', 'Resumed from the command line'],
    ['GRID BTC/USD 92.00–108.00 ×40 step=0.40% net/fill=-0.40% budget=$2500', '',
      'Set up a 40-rung ladder on BTC/USD from 92.00 to 108.00 with $2500 — each rung is 0.40% apart and keeps -0.40% after fees'],
    ['WARNING grid step 0.40% does not cover fees at this tier', 'warn',
      "The ladder's rungs are too close together — a 0.40% step does not cover Kraken's fees, so every completed pair loses money. Use fewer rungs or a wider range."],
    ['GRID STOP BTC/USD: price 87.00 under range — selling inventory, 3 levels', 'warn',
      'Ladder bailed out of BTC/USD — price fell to 87.00, below the range. Sold everything it held and stopped.'],
    ['PAPER started: trend @ 1h on BTC/USD, ETH/USD with $1000.00', '',
      'Practice run started — following the trend on BTC/USD, ETH/USD, 1h candles, $1000.00'],
    ['LIVE started: dca @ 4h on SOL/USD with $500.00', '', 'Live trading started — averaging down on SOL/USD, 4h candles, $500.00'],
    ['LIVE resumed: 3 open, 1 orders on Kraken', '', 'Reconnected to Kraken — 3 open trade(s) and 1 order(s) still there'],
    ['settings changed on restart: stop_pct 0.04 → 0.05', '', 'You changed 1 setting — restarted with them, trades kept (stop_pct 0.04 → 0.05)'],
    ['settings changed on restart: a, b', '', 'You changed 2 settings — restarted with them, trades kept (a, b)'],
    ['new setting tp_pct = 0.0 (added since this run was saved; default)', '', 'A new setting appeared in this version (tp_pct) — using its standard value'],
    ['live budget 100.00 → 150.00', '', 'You changed the real-money budget from $100.00 to $150.00'],
    ['candle fetch failed: EService:Unavailable', 'warn', "Couldn't get fresh prices from Kraken that time — it keeps the last good data and tries again"],
    ['GRID BTC/USD: price 116.00 is above the range — moving the ladder up', '', 'GRID BTC/USD: price 116.00 is above the range — moving the ladder up'],
    ['settings changed: stop_pct', '', 'settings changed: stop_pct'],
    ['NEEDS ATTENTION: untracked order OABC could not be cancelled: boom', '', 'NEEDS ATTENTION: untracked order OABC could not be cancelled: boom'],
  ];
  for (const [body, kind, sentence] of cases) {
    const row = one(body);
    assert.equal(plain(row.text).replace(/\s+/g, ' ').trim(), sentence, body);
    assert.equal(row.kind, kind, body);
    assert.equal(row.raw, `${T} ${body}`);
  }
  assert.match(String(one('CLOSE long BTC/USD qty=1.000000 @ 100.00 pnl=-12.50 (stop)').text), /<b class="neg">−\$12\.50<\/b>/);
  assert.match(String(one('OPEN long BTC/USD qty=1.0 @ 1.0 stop=None tp=None [trend]').text), /<b>BTC\/USD<\/b>/);
  const short = a.translate(ev('2026-09-16'))[0];
  assert.deepEqual([short.when, String(short.text), short.kind], ['2026-09-16', '', '']);
});

test('skip reasons', () => {
  const cases = [
    ['max positions', 'it already has as many trades open as you allow'],
    ['max per pair', 'it already holds that coin'],
    ['cooldown', 'it lost on that coin recently and is waiting'],
    ['too small ($1.23 per grid rung — under Kraken\'s ~$5 minimum)',
      "the buy would only be $1.23 — under Kraken's minimum order (about $5). Raise the budget or the buy size in Controls"],
    ['drawdown breaker (20% under peak)', 'it has paused itself after a big drop — resume it when you are ready'],
    ['4 losing trades in a row', 'it has paused itself after 4 losing trades in a row — resume it when you are ready'],
    ['something new', 'something new'],
  ];
  for (const [reason, sentence] of cases) assert.equal(a.skipReason(reason), sentence);
});

test('runs of skips with one reason fold into a row', () => {
  const rows = a.translate(ev(
    `${T} skip long BTC/USD: max positions`,
    `${T} skip long ETH/USD: max positions`,
    `${T2} skip long BTC/USD: max positions`,
    `${T2} OPEN long BTC/USD qty=1.000000 @ 100.00 stop=None tp=None [trend]`,
    `${T2} skip long BTC/USD: max positions`,
    `2026-09-15 13:00 skip long SOL/USD: cooldown`,
  ));
  assert.deepEqual(rows.map((r) => [r.when, r.kind, plain(r.text)]), [
    ['Sep 16 – Sep 16', 'skip', 'Looked at BTC/USD, ETH/USD and did not buy — it already has as many trades open as you allow (3 checks, same reason throughout)'],
    [T2, 'open', 'Bought 1.0000 BTC/USD at 100.00 trend'],
    [T2, 'skip', 'Looked at BTC/USD and did not buy — it already has as many trades open as you allow'],
    ['2026-09-15 13:00', 'skip', 'Looked at SOL/USD and did not buy — it lost on that coin recently and is waiting'],
  ]);
  assert.equal(rows[0].raw.split('\n').length, 3);
  const same = a.translate(ev(`${T} skip long BTC/USD: cooldown`, `${T} skip long ETH/USD: cooldown`))[0];
  assert.deepEqual([same.when, plain(same.text).endsWith('(2 checks)')], [T, true]);
});

test('the time is read by hand as UTC, and a time that does not parse is shown as written', () => {
  assert.equal(a.parseUtc('2026-09-16 14:05'), Date.UTC(2026, 8, 16, 14, 5));
  for (const bad of ['2026-09-16T14:05', '16.09.2026 14:05', '']) assert.equal(a.parseUtc(bad), null);
  const rows = a.translate(ev('2026-09-17 00:30 skip long BTC/USD: cooldown', 'xxxx-09-16 23:30 skip long BTC/USD: cooldown'));
  assert.equal(rows[0].when, 'xxxx-09-16 23:30 – Sep 17');
});

test('text from the line is escaped everywhere it lands', () => {
  const evil = '<img src=x onerror=alert(1)>';
  for (const body of [`OPEN long ${evil} qty=1 @ 1 stop=None tp=None [trend]`, `skip long BTC/USD: ${evil}`, `PAUSED: ${evil}`, `${evil} "quoted"`]) {
    const row = a.translate(ev(`${T} ${body}`))[0];
    assert.ok(!String(row.text).includes('<img'), body);
    assert.ok(String(row.text).includes('&lt;img'), body);
  }
});
