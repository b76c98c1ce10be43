// The page in Debian's Chromium against the real App (ostrell-ui-bridge) with the provider
// simulator behind it, in the namespace lab: what a person does, step by step, with axe
// checks and screenshots of every section and dialog in both languages. Needs root (the
// lab); exits 77 (skipped) without it.
import AxeBuilder from '@axe-core/playwright';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { startBridge } from './bridge.mjs';
import { startLab, startNode } from './lab.mjs';

const { values: opt } = parseArgs({
  options: { bridge: { type: 'string' }, testnode: { type: 'string' }, lab: { type: 'string' }, out: { type: 'string' }, only: { type: 'string' } },
});
if (process.getuid?.() !== 0) {
  console.log('skipped: the browser tests run in the namespace lab, which needs root');
  process.exit(77);
}
const here = dirname(fileURLToPath(import.meta.url));
const out = opt.out ?? join(here, '..', '..', 'dist-screenshots');
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'ostrell-ui-'));
mkdirSync(join(work, 'www'));
const cleanups = [];
const cleanup = async () => {
  for (const f of cleanups.reverse()) await f().catch((e) => console.log(`cleanup: ${e.message}`));
  rmSync(work, { recursive: true, force: true });
};
process.on('SIGTERM', () => void cleanup().then(() => process.exit(1)));

const lab = await startLab(opt.lab, 'ostrell-ui');
cleanups.push(() => lab.stop());
let node = await startNode(lab, opt.testnode, join(here, 'accounts.json'));
cleanups.push(() => node.stop());
const bridgeArgv = lab.inClient(['env', 'OSTRELL_CLOCK_SOURCE=none', `XDG_CONFIG_HOME=${work}/config`, opt.bridge, '--trust', 'node.lab.test', '--tunnel']);
const bridge = await startBridge(bridgeArgv[0], bridgeArgv.slice(1));
cleanups.push(() => bridge.stop());
// Chromium in the client namespace, where the bridge listens; Playwright talks to it over a pipe.
const wrapper = join(work, 'chromium-in-lab.sh');
writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${lab.client} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
const browser = await chromium.launch({
  executablePath: wrapper,
  args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', '--font-render-hinting=none'],
});
cleanups.push(() => browser.close());
const context = await browser.newContext({ viewport: { width: 396, height: 684 }, locale: 'en-US', reducedMotion: 'reduce' });
await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://${bridge.hostPort}` });
const page = await context.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));
page.on('console', (m) => m.type() === 'error' && pageErrors.push(m.text()));
page.setDefaultTimeout(15_000);

// ---- helpers ----

const shots = [];
async function shot(name) {
  const lang = await page.evaluate(() => document.documentElement.lang);
  const file = join(out, `${lang}-${name}.png`);
  await page.screenshot({ path: file });
  shots.push(file);
}
const violations = [];
async function axe(where) {
  const r = await new AxeBuilder({ page }).withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']).analyze();
  for (const v of r.violations) violations.push(`${where}: ${v.id} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}
const power = () => page.locator('button.power');
const status = () => page.locator('.app').getAttribute('data-status');
async function waitStatus(want, ms = 30_000) {
  await page.waitForFunction((w) => document.querySelector('.app')?.getAttribute('data-status') === w, want, { timeout: ms });
}
const nav = (name) => page.locator('nav.nav button', { hasText: name });
async function paste(text) {
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await page.getByRole('button', { name: /Paste link|Вставить ссылку/ }).click();
  await page.waitForFunction(() => document.querySelector('input[name=token]')?.value);
}
async function addProfile(link) {
  await page.locator('.profile-card').click();
  await page.getByRole('button', { name: /Add profile|Добавить профиль/ }).click();
  await paste(link);
  await page.getByRole('button', { name: /^(Add|Добавить)$/ }).click();
  await page.locator('[role=dialog]').waitFor({ state: 'detached' });
}
const lineText = (sel) => page.locator(sel).first().innerText();

// ---- the cases, in the order a person meets them ----

let diagnosticsMissing = false;
const cases = [];
const test = (name, fn) => cases.push({ name, fn });

test('the empty page, then a profile added by pasting a link', async () => {
  await page.goto(bridge.url);
  await power().waitFor();
  assert.equal((await power().innerText()).trim(), 'START');
  await page.waitForFunction(() => document.querySelector('.version')?.textContent === '0.9.19');
  await shot('home-empty');
  await axe('home, no profile');
  // Start without a profile asks for one.
  await power().click();
  await page.locator('[role=dialog]').waitFor();
  assert.match(await lineText('.home .error'), /Add a profile with a server and profile token\./);
  await page.keyboard.press('Escape');
  await page.locator('[role=dialog]').waitFor({ state: 'detached' });

  await page.locator('.profile-card').click();
  await shot('dialog-profiles-empty');
  await page.getByRole('button', { name: 'Add profile' }).click();
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  assert.equal(await lineText('[role=dialog] .error'), 'Server and profile token are required.');
  await paste('node.lab.test:999/ui-token-0001');
  assert.equal(await page.locator('input[name=server]').inputValue(), 'node.lab.test:999');
  assert.equal(await page.locator('input[name=token]').inputValue(), 'ui-token-0001');
  await shot('dialog-new-profile');
  await axe('new profile dialog');
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  await page.locator('[role=dialog]').waitFor({ state: 'detached' });
  await page.locator('.profile-card .card-title', { hasText: 'ui-user' }).waitFor();
  assert.equal(await page.locator('.profile-card .card-sub').innerText(), 'Lab VPN');
});

test('the same link again: the duplicate notice', async () => {
  await addProfile('vpn://node.lab.test:999/ui-token-0001');
  await page.locator('.home .notice', { hasText: 'Profile already added — updated' }).waitFor();
  await page.locator('.profile-card').click();
  assert.equal(await page.locator('[role=dialog] .list-item').count(), 1);
  await shot('dialog-profiles');
  await axe('profiles dialog');
  await page.keyboard.press('Escape');
});

test('connect: "connected" with the transport, the timer running and the graph drawing', async () => {
  await power().click();
  await waitStatus('connected');
  assert.equal((await power().innerText()).trim(), 'STOP');
  assert.equal(await page.locator('[data-testid=transport]').innerText(), 'UDP');
  // Traffic through the tunnel for the counters and the graph: a download from a web server
  // at the node's end of the tunnel, slowed down to last a few seconds.
  writeFileSync(join(work, 'www', 'blob.bin'), Buffer.alloc(3 << 20, 7));
  const server = spawn('ip', ['netns', 'exec', lab.node, 'python3', '-m', 'http.server', '--bind', '10.77.0.1',
    '--directory', join(work, 'www'), '8080'], { stdio: 'ignore' });
  cleanups.push(async () => server.kill());
  const argv = lab.inClient(['curl', '-sS', '-o', '/dev/null', '--retry', '20', '--retry-connrefused', '--retry-delay', '0',
    '--limit-rate', '700k', 'http://10.77.0.1:8080/blob.bin']);
  const client = spawn(argv[0], argv.slice(1), { stdio: 'ignore' });
  cleanups.push(async () => client.kill());
  await page.waitForFunction(() => Number(document.querySelector('.graph canvas')?.getAttribute('data-max')) > 1024);
  const t0 = await page.locator('[data-testid=timer]').innerText();
  await page.waitForFunction((t) => document.querySelector('[data-testid=timer]')?.textContent !== t, t0);
  await page.waitForFunction(() => Number(document.querySelector('.graph canvas')?.getAttribute('data-points')) >= 6);
  // The canvas has pixels drawn on it.
  const drawn = await page.evaluate(() => {
    const c = document.querySelector('.graph canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
    return n;
  });
  assert.ok(drawn > 0, 'the graph drew nothing');
  assert.notEqual(await page.locator('.strip .cell-v').nth(1).innerText(), '0 B');
  assert.equal(node.opens(), 1);
  await shot('home-connected');
  await axe('home, connected');
});

test('another node while connected: the page reconnects and the simulator sees a new session', async () => {
  await page.locator('.node-card').click();
  await page.locator('[role=dialog] .node-item').nth(1).waitFor();
  await page.waitForFunction(() => document.querySelector('[role=dialog]')?.textContent?.match(/ ms|no response|нет ответа/));
  await shot('dialog-nodes');
  await axe('node dialog');
  await page.getByRole('searchbox').fill('frank');
  assert.equal(await page.locator('[role=dialog] .node-item').count(), 2, 'Auto and Frankfurt');
  await page.locator('[role=dialog] .node-item', { hasText: 'Frankfurt' }).click();
  await page.locator('[role=dialog]').waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.querySelector('.app')?.getAttribute('data-status') !== 'connected');
  await waitStatus('connected');
  assert.equal(await page.locator('.node-card .card-title').innerText(), '🇩🇪 Frankfurt');
  assert.equal(node.opens(), 2, node.journal.join('\n'));
});

test('the transport menu: Split disabled with its reason; TCP reconnects over TCP', async () => {
  await page.locator('.cell-btn').click();
  const split = page.getByRole('menuitemradio', { name: /Split/ });
  assert.equal(await split.isDisabled(), true);
  assert.match(await split.innerText(), /Split is unavailable for the selected node or a pool fallback\./);
  await shot('menu-transport');
  await page.getByRole('menuitemradio', { name: 'TCP' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=transport]')?.textContent === 'TCP');
  await waitStatus('connected');
  await page.waitForFunction(() => document.querySelector('[data-testid=transport]')?.textContent === 'TCP');
  assert.equal(node.opens(), 3);
});

test('disconnect', async () => {
  await power().click();
  await waitStatus('disconnected');
  assert.equal((await power().innerText()).trim(), 'START');
  assert.equal(await page.locator('[data-testid=timer]').innerText(), '00:00');
  assert.equal(await page.locator('.graph').count(), 0);
});

test('the chosen node gone from the provider\'s list: the node card says so', async () => {
  // The provider drops Frankfurt: the simulator again, with the node left out.
  const accounts = JSON.parse(readFileSync(join(here, 'accounts.json'), 'utf8'));
  accounts.accounts[0].profile.nodes = accounts.accounts[0].profile.nodes.filter((n) => n.id !== 'de-1');
  writeFileSync(join(work, 'accounts-without-de.json'), JSON.stringify(accounts));
  await node.stop();
  node = await startNode(lab, opt.testnode, join(work, 'accounts-without-de.json'));
  await page.reload();
  await page.locator('.node-card', { hasText: 'de-1 · Selected node is unavailable' }).waitFor();
  // Outside Split the application still connects, choosing for itself.
  await power().click();
  await waitStatus('connected');
  assert.equal(node.opens(), 1);
  await power().click();
  await waitStatus('disconnected');
  // Back to automatic choice for what follows.
  await page.locator('.node-card').click();
  await page.locator('[role=dialog] .node-item', { hasText: 'Auto' }).click();
  await page.locator('.node-card .card-title', { hasText: 'Auto' }).waitFor();
});

test('settings, access, news and help; diagnostics copy and clear', async () => {
  await nav('Settings').click();
  await page.locator('.log').waitFor();
  // The diagnostics methods arrive with the support desk; until then the section says so.
  await page.waitForFunction(() => document.querySelector('.log')?.textContent?.includes('app startup') ||
    document.querySelector('.settings')?.textContent?.includes('TunnelDiagnostics is not available in this build'));
  await shot('settings');
  await axe('settings');
  if (await page.getByText('TunnelDiagnostics is not available in this build').count()) {
    diagnosticsMissing = true;
  } else {
    await page.getByRole('button', { name: 'Copy', exact: true }).click();
    await page.getByRole('button', { name: 'Copied' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /app startup version=0\.9\.19/);
    await page.getByRole('button', { name: 'Clear', exact: true }).click();
    await page.waitForFunction(() => !document.querySelector('.log')?.textContent?.includes('app startup'));
  }
  // Settings the App has: the kill switch is stored and read back.
  await page.getByRole('switch', { name: 'Kill switch' }).click();
  // A fresh page reads it back once the App has stored it.
  let stored = 'false';
  for (let i = 0; i < 20 && stored !== 'true'; i++) {
    await page.reload();
    await nav('Settings').click();
    await page.waitForFunction(() => document.querySelector('.version')?.textContent);
    stored = await page.getByRole('switch', { name: 'Kill switch' }).getAttribute('aria-checked');
  }
  assert.equal(stored, 'true');
  // With the kill switch on, its local-network exception is offered and stored in prefs.json.
  await page.getByRole('switch', { name: 'Allow the local network' }).click();
  for (let i = 0; i < 20 && (await page.getByRole('switch', { name: 'Allow the local network' }).getAttribute('aria-checked')) !== 'true'; i++) {
    await page.reload();
    await nav('Settings').click();
    await page.waitForFunction(() => document.querySelector('.version')?.textContent);
  }
  assert.equal(await page.getByRole('switch', { name: 'Allow the local network' }).getAttribute('aria-checked'), 'true');
  await page.getByRole('switch', { name: 'Allow the local network' }).click();
  await page.getByRole('switch', { name: 'Kill switch' }).click();
  await page.getByRole('switch', { name: 'Allow the local network' }).waitFor({ state: 'detached' });
  // A method this build lacks answers so, in the line of its feature.
  assert.match(await page.locator('.settings').innerText(), /GetAutostart is not available in this build/);

  await nav('Access').click();
  await page.getByText('Optimal · 90 d.').waitFor();
  assert.match(await page.locator('.content').innerText(), /150\.50 р/);
  await shot('access');
  await axe('access');
  await page.getByRole('button', { name: 'Change access parameters' }).click();
  await bridge.waitLine((l) => l === 'shell open-url https://node.lab.test/sub/ui-user');

  // The lab has no support desk: the news and the chat end in their error line, not in a
  // method the build lacks.
  const settled = (errorOrDone) => page.waitForFunction((sel) => {
    const err = document.querySelector('.content .line.error');
    return (err && err.textContent.trim() !== '') || document.querySelector(sel) !== null;
  }, errorOrDone, { timeout: 30000 });
  await nav('News').click();
  await settled('.card.news');
  assert.doesNotMatch(await page.locator('.content').innerText(), /not available in this build/);
  await shot('news');
  await axe('news');
  await nav('Help').click();
  await settled('.messages .bubble');
  assert.doesNotMatch(await page.locator('.content').innerText(), /not available in this build/);
  await shot('help');
  await axe('help');
  await nav('Home').click();
});

test('an expired account connects with its notice', async () => {
  await addProfile('node.lab.test:999/ui-expired-0002');
  await page.locator('.profile-card .card-title', { hasText: 'ui-expired' }).waitFor();
  await power().click();
  await page.locator('.home .notice', { hasText: 'Access has ended.' }).waitFor();
  await waitStatus('connected');
  await power().click();
  await waitStatus('disconnected');
});

test('a blocked account is refused with its reason', async () => {
  await addProfile('node.lab.test:999/ui-blocked-0003');
  await page.locator('.profile-card .card-title', { hasText: 'ui-blocked' }).waitFor();
  const before = node.opens();
  await power().click();
  await page.locator('.home .error', { hasText: 'Устройство заблокировано провайдером' }).waitFor();
  assert.equal(await status(), 'disconnected');
  assert.equal(node.opens(), before);
});

test('Russian: no English text left on any screen', async () => {
  // Notices shown in English fade first (4 s).
  await page.waitForFunction(() => !document.querySelector('.home .notice')?.textContent, null, { timeout: 6000 });
  await nav('Settings').click();
  await page.getByRole('radio', { name: 'Русский' }).click();
  await page.locator('nav.nav button', { hasText: 'Настройки' }).waitFor();
  await page.waitForFunction(() => document.documentElement.lang === 'ru');
  // Names that are the same in both languages: the product, protocols, units, data.
  const allowed = new Set(['Ostrell', 'VPN', 'IP', 'DNS', 'UDP', 'TCP', 'QUIC', 'WS', 'Split', 'IPv4', 'IPv6', 'HWID', 'P2P', 'English',
    'Windows', 'ostrell', 'Lab', 'ui', 'user', 'blocked', 'expired', 'node', 'lab', 'test', 'Amsterdam', 'Frankfurt',
    'Helsinki', 'app', 'startup', 'version', 'ms', 'exe', 'Optimal', 'FRIEND', 'Q2K', 'server']);
  const english = async (where) => {
    // Data (device id, addresses, the English diagnostics) is marked translate="no".
    const text = await page.evaluate(() => {
      const copy = document.querySelector('.app').cloneNode(true);
      copy.querySelectorAll('[translate="no"], svg').forEach((e) => e.remove());
      // A transport failure's own text (the lab has no support desk) is the system's, not ours.
      copy.querySelectorAll('.line.error').forEach((e) => { if (/(Post|Get) "?https?:\/\//.test(e.textContent)) e.remove(); });
      copy.querySelectorAll('*').forEach((e) => { e.prepend(' '); e.append(' '); });
      return copy.textContent;
    });
    const words = [...text.matchAll(/[A-Za-z][A-Za-z0-9]+/g)].map((m) => m[0]).filter((w) => !allowed.has(w));
    // Method names in "not available" lines are the program's own words.
    const left = words.filter((w) => !/^(Get|Set|Fetch|Send|Check|Start|List|Pick|Tunnel|Reset)[A-Z]/.test(w) && !['is', 'not', 'available', 'in', 'this', 'build'].includes(w));
    assert.deepEqual(left, [], `${where}: ${left.join(' ')}`);
  };
  await english('settings');
  await shot('settings');
  await nav('Главная').click();
  await page.locator('.profile-card').click();
  await english('profiles dialog');
  await shot('dialog-profiles');
  await page.locator('[role=dialog] .list-main', { hasText: 'ui-user' }).click();
  await page.locator('[role=dialog]').waitFor({ state: 'detached' });
  await english('home');
  await page.locator('.profile-card').click();
  await page.getByRole('button', { name: 'Добавить профиль' }).click();
  await english('new profile dialog');
  await shot('dialog-new-profile');
  await page.keyboard.press('Escape');
  await page.locator('.node-card').click();
  await page.waitForFunction(() => document.querySelector('[role=dialog]')?.textContent?.match(/ ms|no response|нет ответа/));
  await english('node dialog');
  await shot('dialog-nodes');
  await axe('node dialog, Russian');
  await page.keyboard.press('Escape');
  await power().click();
  await waitStatus('connected');
  await english('home, connected');
  await shot('home-connected');
  await page.locator('.cell-btn').click();
  await english('transport menu');
  await shot('menu-transport');
  await page.keyboard.press('Escape');
  for (const [name, file] of [['Доступ', 'access'], ['Новости', 'news'], ['Помощь', 'help']]) {
    await nav(name).click();
    await page.waitForTimeout(0);
    await english(name);
    await shot(file);
    await axe(`${file}, Russian`);
  }
  await nav('Главная').click();
  await power().click();
  await waitStatus('disconnected');
});

test('keyboard: dialogs take focus, keep it inside and close with Escape', async () => {
  await page.locator('.node-card').focus();
  await page.keyboard.press('Enter');
  await page.locator('[role=dialog]').waitFor();
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role=dialog]')), true, `Tab ${i + 1} left the dialog`);
  }
  await page.keyboard.press('Escape');
  await page.locator('[role=dialog]').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('node-card')), true, 'focus returns');
});

test('deleting a profile takes a second click; the current one hands over to the first left', async () => {
  await page.locator('.profile-card').click();
  const items = page.locator('[role=dialog] .list-item');
  const before = await items.count();
  await page.locator('[role=dialog] .list-main', { hasText: 'ui-user' }).click();
  await page.locator('[role=dialog]').waitFor({ state: 'detached' });
  await page.locator('.profile-card').click();
  const del = page.getByRole('button', { name: /: ui-user$/ }).last();
  await del.click();
  assert.equal(await items.count(), before, 'one click deletes nothing');
  await del.click();
  await page.waitForFunction((n) => document.querySelectorAll('[role=dialog] .list-item').length === n, before - 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.profile-card .card-title').innerText(), 'ui-expired');
});

let failed = 0;
try {
  for (const c of cases) {
    if (opt.only && !c.name.includes(opt.only)) continue;
    const t = Date.now();
    try {
      await c.fn();
      console.log(`ok   ${c.name} (${Date.now() - t} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${c.name}\n     ${e.stack}`);
      await page.screenshot({ path: join(out, `failure-${cases.indexOf(c)}.png`) }).catch(() => {});
      // Each case starts where the one before left off.
      break;
    }
  }
  if (violations.length) {
    failed++;
    console.log(`FAIL axe: WCAG 2 A/AA violations\n     ${violations.join('\n     ')}`);
  } else console.log('ok   axe: no WCAG 2 A/AA violation on any section or dialog');
  if (pageErrors.length) {
    failed++;
    console.log(`FAIL the page reported errors\n     ${pageErrors.join('\n     ')}`);
  }
  if (diagnosticsMissing) console.log('note: diagnostics copy and clear not run: this build has no TunnelDiagnostics');
  console.log(`screenshots: ${shots.length} in ${out}`);
} finally {
  await cleanup();
}
process.exit(failed ? 1 : 0);
