// The Server tab's pure parts: which typed addresses are private, what of the installer's
// output the user sees, and the phone link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { privateAddress, cleanLog, phoneLink, bareServerHost } from '../../../webui/js/views/server.js';

test('private addresses are named without user and port; public ones and host names pass', () => {
  const cases = [
    ['admin@10.1.2.3:2222', '10.1.2.3'],
    ['172.16.0.1', '172.16.0.1'],
    ['172.31.255.1', '172.31.255.1'],
    ['100.64.0.1', '100.64.0.1'],
    ['100.127.9.9', '100.127.9.9'],
    ['127.0.0.1', '127.0.0.1'],
    ['192.168.1.10', '192.168.1.10'],
    ['a@b@10.0.0.1', '10.0.0.1'],
    ['172.32.0.1', ''],
    ['100.128.0.1', ''],
    ['192.169.0.1', ''],
    ['172.15.0.1', ''],
    ['203.0.113.10:22', ''],
    ['root@203.0.113.10', ''],
    ['10.example.com', ''],
    ['10.0.0.1.5', ''],
    ['10.0.0.1:', ''],
    ['', ''],
  ];
  for (const [address, want] of cases) assert.equal(privateAddress(address), want, address);
});

test('the output box never shows machine-readable installer lines and keeps one blank line at most', () => {
  const output = [
    '==> Connecting to the server',
    'QUILLMOOR_TOKEN=secret-token',
    '   QUILLMOOR_URL=https://203.0.113.10',
    'QUILLMOOR_SERVICES_STARTED',
    '  QUILLMOOR_SERVICES_STOPPED  ',
    '',
    '',
    '',
    'QUILLMOOR_lower=kept',
    'QUILLMOOR_X9=kept too',
    'ERROR: QUILLMOOR_TOKEN= inside a line stays',
    '',
  ].join('\n');
  assert.equal(
    cleanLog(output),
    '==> Connecting to the server\n\nQUILLMOOR_lower=kept\nQUILLMOOR_X9=kept too\nERROR: QUILLMOOR_TOKEN= inside a line stays',
  );
  assert.equal(cleanLog('a\r\nQUILLMOOR_CERT=abc\r\nb'), 'a\nb');
  assert.equal(cleanLog(undefined), '');
});

test('the phone link has one slash before /live/ui/ and an encoded token', () => {
  assert.equal(phoneLink({ url: 'https://srv.example//', token: 'a b&c' }), 'https://srv.example/live/ui/#token=a%20b%26c');
  assert.equal(phoneLink({ url: 'https://1.2.3.4:8443', token: 't' }), 'https://1.2.3.4:8443/live/ui/#token=t');
  assert.equal(bareServerHost('admin@203.0.113.10:2222'), '203.0.113.10');
  assert.equal(bareServerHost('srv-1'), 'srv-1');
});
