// The in-memory stand-in for Kraken (quillmoor-test-exchange) for the page's tests: started
// on a free loopback port, driven through its /control/ routes, always stopped by the test.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { buildDir } from './engines.mjs';

export async function startTestExchange(args = []) {
  const child = spawn(join(buildDir, 'bin', 'quillmoor-test-exchange'), ['--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.stderr.on('data', (d) => { out += d; });
    child.on('exit', () => reject(new Error(`test exchange did not start:\n${out}`)));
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
    async stop() {
      if (exited) return;
      child.kill('SIGTERM');
      for (let i = 0; i < 200 && !exited; i++) await new Promise((r) => setTimeout(r, 25));
      if (!exited) child.kill('SIGKILL');
    },
  };
}
