// The test endpoint's protections, each refused as a hostile page or process would meet
// them: no or a wrong token, a foreign Origin, a name instead of the address (DNS
// rebinding), an oversized frame, one connection past the limit; and it ends with its stdin.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { request } from 'node:http';
import { parseArgs } from 'node:util';
import { startBridge } from './bridge.mjs';

const { values } = parseArgs({ options: { bridge: { type: 'string' } } });
const bridge = await startBridge(values.bridge, ['--max-frame', '65536', '--max-connections', '2']);
const [host, port] = bridge.hostPort.split(':');
const origin = `http://${bridge.hostPort}`;

// An upgrade request; resolves with the status and, on 101, the socket.
function upgrade({ hostHeader = bridge.hostPort, originHeader = origin, protocol = bridge.token, path = '/bridge' } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {
      Host: hostHeader, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
    };
    if (originHeader) headers.Origin = originHeader;
    if (protocol) headers['Sec-WebSocket-Protocol'] = protocol;
    const req = request({ host, port, path, headers, setHost: false });
    req.on('upgrade', (res, socket) => resolve({ status: 101, socket, protocol: res.headers['sec-websocket-protocol'] }));
    req.on('response', (res) => {
      res.resume();
      resolve({ status: res.statusCode });
    });
    req.on('error', reject);
    req.end();
  });
}

function get(path, hostHeader = bridge.hostPort) {
  return new Promise((resolve, reject) => {
    const req = request({ host, port, path, headers: { Host: hostHeader }, setHost: false }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body, type: res.headers['content-type'] }));
    });
    req.on('error', reject);
    req.end();
  });
}

// A masked client frame (text, or only a header claiming `claim` bytes).
function frame(payload, claim) {
  const len = claim ?? payload.length;
  const head = len < 126 ? Buffer.from([0x81, 0x80 | len]) : Buffer.alloc(10);
  if (len >= 126) {
    head[0] = 0x81;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  const mask = randomBytes(4);
  const body = Buffer.from(payload).map((b, i) => b ^ mask[i % 4]);
  return Buffer.concat([head, mask, body]);
}

// The first server frame: opcode and payload.
function readFrame(socket, ms = 5000) {
  return new Promise((resolve, reject) => {
    let buf = Buffer.alloc(0);
    const timer = setTimeout(() => reject(new Error('no frame')), ms);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length < 2) return;
      let len = buf[1] & 0x7f, off = 2;
      if (len === 126) { len = buf.readUInt16BE(2); off = 4; }
      if (len === 127) { len = Number(buf.readBigUInt64BE(2)); off = 10; }
      if (buf.length < off + len) return;
      clearTimeout(timer);
      socket.off('data', onData);
      resolve({ opcode: buf[0] & 0x0f, payload: buf.subarray(off, off + len) });
    };
    socket.on('data', onData);
  });
}

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

test('the page is served from the embedded files, by the exact address only', async () => {
  const page = await get('/');
  assert.equal(page.status, 200);
  assert.match(page.body, /<script type="module" crossorigin src="\.\/app\.js">/);
  assert.equal((await get('/app.css')).type, 'text/css; charset=utf-8');
  assert.equal((await get('/secret.txt')).status, 404);
  for (const h of [`localhost:${port}`, 'attacker.example', `127.0.0.1:${Number(port) + 1}`, '']) {
    assert.equal((await get('/', h)).status, 421, `Host ${h}`);
  }
});

test('a page with the token gets its calls answered', async () => {
  const ok = await upgrade();
  assert.equal(ok.status, 101);
  assert.equal(ok.protocol, bridge.token);
  ok.socket.write(frame(JSON.stringify({ t: 'call', id: 1, m: 'GetConnectionMode', a: [] })));
  const f = await readFrame(ok.socket);
  assert.equal(f.opcode, 1);
  assert.deepEqual(JSON.parse(f.payload.toString()), { t: 'ret', id: 1, ok: true, v: 'vpn' });
  ok.socket.destroy();
});

test('no token, a wrong token, a foreign Origin or a name as Host: refused', async () => {
  const wrong = bridge.token.slice(0, -1) + (bridge.token.endsWith('0') ? '1' : '0');
  for (const [what, opts, want] of [
    ['no token', { protocol: '' }, 401],
    ['a wrong token', { protocol: wrong }, 401],
    ['the token with a suffix', { protocol: bridge.token + 'x' }, 401],
    ['no Origin', { originHeader: '' }, 403],
    ['a foreign Origin', { originHeader: 'http://attacker.example' }, 403],
    ['Origin localhost', { originHeader: `http://localhost:${port}` }, 403],
    ['Host localhost', { hostHeader: `localhost:${port}`, originHeader: `http://localhost:${port}` }, 421],
    ['another path', { path: '/' }, 404],
  ]) {
    const r = await upgrade(opts);
    assert.equal(r.status, want, what);
  }
  // Several offered protocols: the token among them is accepted.
  const r = await upgrade({ protocol: `chat, ${bridge.token}` });
  assert.equal(r.status, 101);
  r.socket.destroy();
});

test('an oversized frame closes the connection with 1009', async () => {
  const r = await upgrade();
  assert.equal(r.status, 101);
  r.socket.write(frame('x'.repeat(1000), 65537));
  const f = await readFrame(r.socket);
  assert.equal(f.opcode, 8);
  assert.equal(f.payload.readUInt16BE(0), 1009);
  r.socket.destroy();
});

test('one connection past the limit is refused, and freed places are reused', async () => {
  const a = await upgrade();
  const b = await upgrade();
  assert.equal(a.status, 101);
  assert.equal(b.status, 101);
  assert.equal((await upgrade()).status, 503);
  a.socket.destroy();
  // The place is free once the bridge has seen the close.
  let again;
  for (let i = 0; i < 50; i++) {
    again = await upgrade();
    if (again.status === 101) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(again.status, 101);
  again.socket.destroy();
  b.socket.destroy();
});

let failed = 0;
for (const c of cases) {
  try {
    await c.fn();
    console.log(`ok   ${c.name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${c.name}\n     ${e.stack}`);
  }
}
const exit = await Promise.race([bridge.stop(), new Promise((r) => setTimeout(() => r(null), 10_000))]);
if (!exit || exit.code !== 0) {
  failed++;
  console.log(`FAIL the bridge ends when its standard input closes (${JSON.stringify(exit)})`);
  bridge.child.kill('SIGKILL');
} else console.log('ok   the bridge ends when its standard input closes');
process.exit(failed ? 1 : 0);
