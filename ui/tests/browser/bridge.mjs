// Starting ostrell-ui-bridge for a test: its address and token from its first line; it ends
// when we close its standard input.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function startBridge(bin, args = [], opts = {}) {
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
  const lines = [];
  const waiters = [];
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(l);
    for (const w of [...waiters]) w();
  });
  const exited = new Promise((r) => child.on('exit', (code, sig) => r({ code, sig })));
  const waitLine = (pred, ms = 10_000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const l = lines.find(pred);
        if (l === undefined) return false;
        waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(timer);
        resolve(l);
        return true;
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(check), 1);
        reject(new Error(`bridge: no such line within ${ms} ms; stderr: ${stderr.slice(-2000)}`));
      }, ms);
      waiters.push(check);
      check();
    });
  return (async () => {
    const first = await Promise.race([
      waitLine((l) => l.startsWith('ostrell-ui-bridge ')),
      exited.then((e) => { throw new Error(`bridge exited (${e.code}): ${stderr}`); }),
    ]);
    const [, hostPort, token] = first.split(' ');
    return {
      child, hostPort, token, lines, waitLine, exited, stderr: () => stderr,
      url: `http://${hostPort}/#bridge=ws&token=${token}`,
      stop: async () => {
        child.stdin.end();
        return exited;
      },
    };
  })();
}
