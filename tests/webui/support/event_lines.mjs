// Real event lines for the Activity view's tests: the backtester's lines over synthetic
// candles for every preset and market regime, a paper engine's own lines against the test
// exchange (start, grid set-up, pause and resume by the user), and the openings of every
// kind of event line the engine lists.
import { spawn, execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { buildDir, startEngine } from './engines.mjs';

const bin = (name) => join(buildDir, 'bin', name);
const LINE = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2} /;

export const PRESETS = ['trend_rider', 'breakout_hunter', 'dip_buyer', 'range_grid', 'dca_ladder', 'rule_starter'];
export const REGIMES = ['up', 'down', 'chop', 'crash', 'pump'];

// Event lines (oldest first) of `quillmoor-backtest --events` for every preset and regime.
export function backtestLines({ bars = 800 } = {}) {
  const lines = [];
  for (const preset of PRESETS) {
    for (const regime of REGIMES) {
      const out = execFileSync(bin('quillmoor-backtest'),
        ['--synthetic', '--bars', String(bars), '--regime', regime, '--preset', preset, '--events'],
        { encoding: 'utf8', maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'ignore'] });
      lines.push(...out.split('\n').filter((l) => LINE.test(l)));
    }
  }
  return lines;
}

// The stand-in exchange with made-up candles for every pair; stopped by the caller.
export async function startExchange() {
  const child = spawn(bin('quillmoor-test-exchange'), ['--port', '0', '--synthetic'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const url = await new Promise((ok, fail) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(text);
      if (m) ok(m[1]);
    });
    child.on('exit', () => fail(new Error('test exchange ended at start')));
  });
  return {
    url,
    stop: () => new Promise((r) => {
      if (child.exitCode !== null) return r();
      child.on('exit', r);
      child.kill('SIGTERM');
    }),
  };
}

export const authed = (engine) => (path, method = 'GET') =>
  fetch(engine.url + path, { method, headers: { Authorization: `Bearer ${engine.token}`, 'Content-Type': 'application/json' },
    body: method === 'POST' ? '{}' : undefined }).then((r) => r.json());

// A paper grid bot on the test exchange, paused and resumed by the user; its events newest first.
export async function engineLines() {
  const exchange = await startExchange();
  let engine;
  try {
    engine = await startEngine({ mode: 'paper', kraken: exchange.url, extra: ['--preset', 'range_grid'] });
    const call = authed(engine);
    const laid = async () => (await call('/events?limit=80')).events.some((e) => / GRID /.test(e.msg));
    for (let i = 0; i < 400 && !(await laid()); i++) await new Promise((r) => setTimeout(r, 50));
    await call('/pause', 'POST');
    await call('/resume', 'POST');
    return (await call('/events?limit=80')).events.map((e) => e.msg);
  } finally {
    await engine?.stop();
    await exchange.stop();
  }
}

// The opening of every kind of event line the engine writes, as the backtest tool lists them.
export function engineLineOpenings() {
  const out = execFileSync(bin('quillmoor-backtest'), ['--event-openings'], { encoding: 'utf8' });
  return new Set(out.split('\n').slice(0, -1));
}
