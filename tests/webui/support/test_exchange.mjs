// The project's test exchange on 127.0.0.1 with made-up markets and one key, for a live
// engine that gets past its key check (and then waits for its budget). Always stopped by
// the test that started it.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { buildDir } from './engines.mjs';

export const EXCHANGE_KEY = 'QMWEBUIKEY0123456789';
export const EXCHANGE_SECRET = Buffer.alloc(64, 's').toString('base64');
// The same key as a credentials.json record.
export const TEST_KEY = { key: EXCHANGE_KEY, secret: EXCHANGE_SECRET };

export async function startTestExchange() {
  const child = spawn(join(buildDir, 'bin', 'quillmoor-test-exchange'),
    ['--port', '0', '--synthetic', '--api-key', `${EXCHANGE_KEY}:${EXCHANGE_SECRET}`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening on (\S+)\n/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`test exchange exited (${code}): ${out}`)));
  });
  return {
    url,
    // the variables that point an engine at it with its key
    env: { QUILLMOOR_KRAKEN_URL: url, KRAKEN_API_KEY: EXCHANGE_KEY, KRAKEN_API_SECRET: EXCHANGE_SECRET },
    stop: () => new Promise((r) => {
      if (child.exitCode !== null) r();
      else {
        child.once('exit', r);
        child.kill('SIGTERM');
      }
    }),
  };
}
