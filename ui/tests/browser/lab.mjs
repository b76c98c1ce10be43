// The namespace lab for the browser tests: ostrell-lab's client, node and internet
// namespaces, the simulator in the node namespace forwarding into the lab's internet, and
// the names the client namespace resolves.
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

export async function startLab(labBin, prefix) {
  const child = spawn(labBin, ['--prefix', prefix], { stdio: ['ignore', 'pipe', 'pipe'] });
  const info = {};
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the lab did not come up: ${stderr}`)), 20_000);
    child.on('exit', (code) => reject(new Error(`ostrell-lab exited (${code}): ${stderr}`)));
    createInterface({ input: child.stdout }).on('line', (l) => {
      if (l === 'ready') {
        clearTimeout(timer);
        resolve();
        return;
      }
      const [k, v] = l.split(' ');
      info[k] = v;
    });
  });
  // `ip netns exec` mounts these over /etc/resolv.conf and /etc/hosts in the client.
  const etc = `/etc/netns/${info.client}`;
  mkdirSync(etc, { recursive: true });
  writeFileSync(`${etc}/resolv.conf`, 'nameserver 192.0.2.53\n');
  writeFileSync(`${etc}/hosts`, '127.0.0.1 localhost\n203.0.113.1 node.lab.test\n');
  return {
    ...info,
    inClient: (argv) => ['ip', 'netns', 'exec', info.client, ...argv],
    inNode: (argv) => ['ip', 'netns', 'exec', info.node, ...argv],
    stop: async () => {
      const done = new Promise((r) => child.on('exit', r));
      child.kill('SIGTERM');
      await done;
      rmSync(etc, { recursive: true, force: true });
    },
  };
}

// The simulator in the node namespace (its TCP data listener on the nodes' port 999, so that
// pings reach it); its journal lines are kept for the tests to read.
export async function startNode(lab, testnodeBin, accountsFile) {
  const argv = lab.inNode([testnodeBin, '--config', accountsFile, '--tcp', '203.0.113.1:8603', '--ws', '',
    '--udp', '203.0.113.1:0', '--data', '203.0.113.1:999', '--quic', '', '--forward-tun', 'zrn0', '--forward-addr', '10.77.0.1/24']);
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  const journal = [];
  const collect = (s) => createInterface({ input: s }).on('line', (l) => journal.push(l));
  collect(child.stdout);
  collect(child.stderr);
  const exited = new Promise((r) => child.on('exit', r));
  // Up once the control port answers from the client's side.
  for (let i = 0; i < 100; i++) {
    const probe = spawn('ip', ['netns', 'exec', lab.client, 'bash', '-c', '(exec 3<>/dev/tcp/203.0.113.1/8603)'], { stdio: 'ignore' });
    if ((await new Promise((r) => probe.on('exit', r))) === 0) break;
    if (child.exitCode !== null) throw new Error(`zr-testnode exited: ${journal.join('\n')}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    journal,
    opens: () => journal.filter((l) => l.includes('action "open"')).length,
    stop: async () => {
      child.kill('SIGTERM');
      await exited;
    },
  };
}
