// The project's test exchange (quillmoor-test-exchange) on 127.0.0.1 for the page's tests:
// by default with made-up markets and one key, for a live engine that gets past its key check
// (and then waits for its budget); driven through its /control/ routes; always stopped by the
// test that started it.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { buildDir } from './engines.mjs';

export const EXCHANGE_KEY = 'QMWEBUIKEY0123456789';
export const EXCHANGE_SECRET = Buffer.alloc(64, 's').toString('base64');
// The same key as a credentials.json record.
export const TEST_KEY = { key: EXCHANGE_KEY, secret: EXCHANGE_SECRET };

export async function startTestExchange(args = ['--synthetic', '--api-key', `${EXCHANGE_KEY}:${EXCHANGE_SECRET}`]) {
  const child = spawn(join(buildDir, 'bin', 'quillmoor-test-exchange'), ['--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`test exchange did not start:\n${out}`)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\S+)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.stderr.on('data', (d) => { out += d; });
    child.on('exit', (code) => reject(new Error(`test exchange exited (${code}):\n${out}`)));
  });
  let exited = false;
  child.on('exit', () => { exited = true; });
  const control = async (what, body) => {
    const res = await fetch(`${url}/control/${what}`, { method: 'POST', body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`control ${what}: ${res.status} ${await res.text()}`);
  };
  return {
    url,
    control,
    // the variables that point an engine at it with its key
    env: { QUILLMOOR_KRAKEN_URL: url, KRAKEN_API_KEY: EXCHANGE_KEY, KRAKEN_API_SECRET: EXCHANGE_SECRET },
    async stop() {
      if (exited) return;
      child.kill('SIGTERM');
      for (let i = 0; i < 200 && !exited; i++) await new Promise((r) => setTimeout(r, 25));
      if (!exited) child.kill('SIGKILL');
    },
  };
}
