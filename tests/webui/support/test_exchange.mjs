// The test exchange (made-up market on 127.0.0.1) with one API key, for a live engine that
// checks its key and then waits for a budget; always stopped by the test.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { buildDir } from './engines.mjs';

export const TEST_KEY = { key: 'webui-test-key', secret: Buffer.from('webui-test-secret-0123456789').toString('base64') };

export async function startTestExchange() {
  const child = spawn(join(buildDir, 'bin', 'quillmoor-test-exchange'),
    ['--synthetic', '--port', '0', '--api-key', `${TEST_KEY.key}:${TEST_KEY.secret}`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`test exchange did not start:\n${output}`)), 10000);
    const read = (d) => {
      output += d;
      const m = /listening on (\S+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.on('exit', () => reject(new Error(`test exchange ended:\n${output}`)));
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
