// Renders the page's three images from mark.svg with Debian's chromium (run once by hand:
// node scripts/brand/render.mjs); the PNGs are committed under webui/assets.
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const assets = join(here, '..', '..', 'webui', 'assets');
const mark = readFileSync(join(here, 'mark.svg'), 'utf8').replace(/<!--.*?-->/gs, '');

const images = [
  { file: 'logo_white.png', w: 256, h: 256, body: `<div style="color:#fff;width:256px;height:256px">${mark}</div>` },
  { file: 'logo.png', w: 128, h: 128, body: `<div style="color:#00D9AD;width:128px;height:128px">${mark}</div>` },
  {
    file: 'wordmark.png',
    w: 248,
    h: 260,
    body: `<div style="width:248px;height:260px;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:14px">
      <div style="color:#fff;width:168px;height:168px">${mark}</div>
      <div style="font:600 33px/1 'DejaVu Sans',sans-serif;letter-spacing:3px;color:#fff">QUILLMOOR</div></div>`,
  },
];

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
for (const img of images) {
  const page = await browser.newPage({ viewport: { width: img.w, height: img.h } });
  await page.setContent(`<html><body style="margin:0;background:transparent">${img.body.replace('<svg ', '<svg width="100%" height="100%" ')}</body></html>`);
  await page.screenshot({ path: join(assets, img.file), omitBackground: true });
  await page.close();
}
await browser.close();
