// ./x bench ui: the page's file sizes (raw and gzipped), and in headless Chromium the time
// from navigation to the first paint and to the profile list shown, beside an empty page
// loaded the same way (fresh context, loopback HTTP).
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { startBridge } from './bridge.mjs';

const { values: opt } = parseArgs({ options: { bridge: { type: 'string' }, dist: { type: 'string' }, runs: { type: 'string', default: '15' } } });
const runs = Number(opt.runs);

console.log('file          raw KB   gzip KB');
for (const f of ['index.html', 'app.js', 'app.css', 'emoji.ttf']) {
  const b = readFileSync(join(opt.dist, f));
  console.log(`${f.padEnd(12)} ${(b.length / 1024).toFixed(1).padStart(8)} ${(gzipSync(b, { level: 9 }).length / 1024).toFixed(1).padStart(9)}`);
}

// One stored profile, so that the list has something to show without the network.
const work = mkdtempSync(join(tmpdir(), 'ostrell-ui-bench-'));
mkdirSync(join(work, 'ZR VPN'), { recursive: true });
writeFileSync(join(work, 'ZR VPN', 'profiles.db.json'), JSON.stringify({
  profiles: [{ id: 'bench@bench.invalid_999', server: 'bench.invalid:999', promo_code: 'bench', username: 'bench-user',
    nodes: [{ id: 'n1', name: '🇳🇱 Amsterdam', host: '192.0.2.10', control_port: 999, online: true }] }],
}));
// Each load is a fresh connection; closed ones may still be counted for a moment.
const bridge = await startBridge(opt.bridge, ['--max-connections', '64'], { env: { ...process.env, XDG_CONFIG_HOME: work, OSTRELL_CLOCK_SOURCE: 'none' } });
const empty = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end('<!doctype html><html><head><meta charset="utf-8"><title>empty</title></head><body><p>empty</p></body></html>');
});
await new Promise((r) => empty.listen(0, '127.0.0.1', r));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});

async function measure(url, ready) {
  const ctx = await browser.newContext({ viewport: { width: 396, height: 684 } });
  const page = await ctx.newPage();
  await page.goto(url);
  await page.waitForFunction(ready);
  const r = await page.evaluate(() => {
    const fp = performance.getEntriesByName('first-contentful-paint')[0] ?? performance.getEntriesByName('first-paint')[0];
    return { paint: fp ? fp.startTime : NaN, ready: performance.now() };
  });
  await ctx.close();
  return r;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const emptyRuns = [], pageRuns = [];
for (let i = 0; i < runs; i++) {
  emptyRuns.push(await measure(`http://127.0.0.1:${empty.address().port}/`, () => performance.getEntriesByName('first-contentful-paint').length > 0));
  pageRuns.push(await measure(bridge.url, () =>
    document.querySelector('.profile-card .card-title')?.textContent === 'bench-user' && performance.getEntriesByName('first-contentful-paint').length > 0));
}
const ep = median(emptyRuns.map((r) => r.paint)), pp = median(pageRuns.map((r) => r.paint));
const er = median(emptyRuns.map((r) => r.ready)), pr = median(pageRuns.map((r) => r.ready));
console.log(`\nmedian of ${runs} loads, headless Chromium    empty page   Ostrell page   ratio`);
console.log(`navigation → first contentful paint   ${ep.toFixed(1).padStart(8)} ms ${pp.toFixed(1).padStart(11)} ms ${(pp / ep).toFixed(2).padStart(7)}`);
console.log(`navigation → profile list shown        ${er.toFixed(1).padStart(8)} ms ${pr.toFixed(1).padStart(11)} ms ${(pr / er).toFixed(2).padStart(7)}`);
console.log('(the empty page\'s second figure is its own first paint)');

await browser.close();
empty.close();
await bridge.stop();
rmSync(work, { recursive: true, force: true });
