#!/usr/bin/env python3
"""Tunnel throughput: iperf3 from the lab's client namespace to its internet namespace,
through an Ostrell tunnel (zr-testnode forwarding in the node namespace, ostrell-cli
connect in the client namespace), the same with the TUN offloads off at both ends, through
wireguard-go at both ends, and over the bare path (no tunnel: the node's kernel forwards),
over the same namespaces, addresses, MTU and NAT. The systems take turns for --rounds
rounds; every process runs on the --cpus cores. Prints min/median/max Mbit/s, CPU seconds
per gigabyte of the two tunnel end processes and ratios of medians for each test.

The ping rows send a ping every 10 ms through the tunnel while a TCP stream fills it and
give its round trip; --baseline BUILD adds an Ostrell row from another build ("before").

Needs root. Run as ./x bench tunnel [--seconds N] [--rounds N] [--only ostrell|wireguard]
[--baseline BUILD].
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
TUNNEL_MTU = 1420  # wireguard-go's default; the Ostrell session gets the same
NODE_ADDR = "203.0.113.1"
INTERNET_ADDR = "198.51.100.2"
TUNNEL_CLIENT = "10.77.0.2"
TUNNEL_GATEWAY = "10.77.0.1/24"
WG_PORT = 51820

TESTS = [
    ("TCP, 1 stream", []),
    ("TCP, 4 streams", ["-P", "4"]),
    ("TCP, 1 stream, download", ["-R"]),
    ("UDP 2 Gbit/s, 1392 B", ["-u", "-b", "2G", "-l", str(TUNNEL_MTU - 28)]),
]
# Round trips through the tunnel while one TCP stream fills it (upload, then download).
PING_TESTS = [
    ("ping under TCP upload", []),
    ("ping under TCP download", ["-R"]),
]


def log(msg):
    print(f"tunnel bench: {msg}", file=sys.stderr, flush=True)


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout


CPUS = None  # taskset list for every process of the bench


def in_ns(ns, argv):
    pin = ["taskset", "-c", CPUS] if CPUS else []
    return pin + ["ip", "netns", "exec", ns] + argv


class Proc:
    """A child whose merged output a thread reads line by line, so it never blocks on it."""

    def __init__(self, argv, env=None):
        self.argv = argv
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                  stdin=subprocess.DEVNULL)
        self.lines = []
        self._cv = threading.Condition()
        self._done = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.p.stdout:
            with self._cv:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._done = True
            self._cv.notify_all()

    def wait_line(self, pattern, timeout=30.0):
        rx = re.compile(pattern)
        until = time.monotonic() + timeout
        seen = 0
        with self._cv:
            while True:
                for line in self.lines[seen:]:
                    if rx.search(line):
                        return line
                seen = len(self.lines)
                left = until - time.monotonic()
                if left <= 0 or self._done:
                    return None
                self._cv.wait(left)

    def cpu_seconds(self):
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime

    def stop(self, timeout=10.0):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self._reader.join(5)
        return self.p.returncode


class Lab:
    def __init__(self, build):
        self.proc = Proc([os.path.join(build, "src/cmd/ostrell-lab/ostrell-lab"), "--prefix", "ostrell-bench"])
        if self.proc.wait_line(r"^ready$", 30) is None:
            self.proc.stop()
            raise SystemExit("tunnel bench: the lab did not come up:\n" + "\n".join(self.proc.lines))
        names = dict(line.split(" ", 1) for line in self.proc.lines if " " in line)
        self.client, self.node, self.internet = names["client"], names["node"], names["internet"]
        log(f"lab: {self.client}, {self.node}, {self.internet}")
        # `ip netns exec` mounts these over /etc/resolv.conf and /etc/hosts, so a run that
        # sets the account's DNS servers rewrites the namespace's file, never the host's.
        self.etc_dirs = []
        for ns in (self.client, self.node, self.internet):
            d = f"/etc/netns/{ns}"
            os.makedirs(d, exist_ok=True)
            self.etc_dirs.append(d)
            with open(os.path.join(d, "resolv.conf"), "w") as f:
                f.write("nameserver 192.0.2.53\n")
            with open(os.path.join(d, "hosts"), "w") as f:
                f.write("127.0.0.1 localhost\n")

    def close(self):
        self.proc.stop()
        for d in self.etc_dirs:
            shutil.rmtree(d, ignore_errors=True)


def iperf(lab, args, seconds):
    # The server may still be closing the previous test's streams when a tunnel has just gone
    # down under them; it refuses the next test as "busy" until then.
    for _ in range(20):
        out = subprocess.run(in_ns(lab.client, ["iperf3", "-c", INTERNET_ADDR, "-t", str(seconds), "-J"] + args),
                             capture_output=True, text=True)
        try:
            doc = json.loads(out.stdout)
        except json.JSONDecodeError:
            return {"error": (out.stderr or out.stdout).strip()[:200]}
        if "busy" not in doc.get("error", ""):
            break
        time.sleep(1)
    if "error" in doc:
        return {"error": doc["error"]}
    end = doc["end"]
    received = end.get("sum_received") or end["sum"]
    r = {"bps": received["bits_per_second"], "bytes": received["bytes"]}
    sent = end.get("sum_sent") or {}
    if "retransmits" in sent:
        r["retransmits"] = sent["retransmits"]
    if "lost_percent" in end.get("sum", {}):
        r["loss"] = end["sum"]["lost_percent"]
    return r


SYSCALLS = False  # count the tunnel ends' system calls (strace -c) in the TCP tests


def strace_start(ends, work):
    traces = []
    for i, p in enumerate(ends):
        out = os.path.join(work, f"strace-{p.p.pid}-{i}.txt")
        traces.append((subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out, "-p", str(p.p.pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), out))
    time.sleep(0.5)  # strace attaches to every thread before the test starts
    return traces


def strace_stop(traces):
    calls = []
    for proc, out in traces:
        proc.send_signal(signal.SIGINT)
        proc.wait(10)
        total = 0
        top = []
        with open(out) as f:
            for line in f:
                cols = line.split()
                if len(cols) >= 5 and cols[0][0].isdigit() and cols[-1] != "total":
                    n = int(cols[3])
                    top.append((n, cols[-1]))
                    total += n
        calls.append((total, sorted(top, reverse=True)[:4]))
    return calls


def ping_under_load(lab, args, seconds):
    """Pings the internet side every 10 ms while iperf3 runs; round trips in ms."""
    count = max(10, (seconds - 1) * 100)
    pinger = subprocess.Popen(in_ns(lab.client, ["ping", "-n", "-i", "0.01", "-c", str(count), INTERNET_ADDR]),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    load = iperf(lab, args, seconds)
    out, _ = pinger.communicate(timeout=seconds + 30)
    rtts = [float(m) for m in re.findall(r"time=([0-9.]+) ms", out)]
    if not rtts:
        return {"error": "no ping answered: " + out.strip()[-200:]}
    r = {"rtt_ms": rtts, "sent": count}
    if "retransmits" in load:
        r["retransmits"] = load["retransmits"]
    if "bps" in load:
        r["load_bps"] = load["bps"]
    return r


def measure(lab, ends, seconds):
    """Runs every test; CPU of the tunnel end processes (ends) before and after each."""
    results = {}
    for name, args in PING_TESTS:
        r = ping_under_load(lab, args, seconds)
        results[name] = r
        log(f"  {name}: {describe(r)}")
    for name, args in TESTS:
        traces = strace_start(ends, tempfile.gettempdir()) if SYSCALLS and ends and name.startswith("TCP, 1") else None
        before = sum(p.cpu_seconds() for p in ends)
        r = iperf(lab, args, seconds)
        after = sum(p.cpu_seconds() for p in ends)
        if traces:
            calls = strace_stop(traces)
            if "bytes" in r:
                packets = r["bytes"] / (TUNNEL_MTU - 52)
                for (total, top), role in zip(calls, ("client", "node")):
                    log(f"  {name}, {role}: {total / packets:.2f} system calls per packet (strace -c): " +
                        ", ".join(f"{c} {n / packets:.2f}" for n, c in top))
        if "error" not in r:
            gb = r["bytes"] / 1e9
            r["cpu_per_gb"] = (after - before) / gb if gb > 0 else float("nan")
        results[name] = r
        log(f"  {name}: {describe(r)}")
    return results


def describe(r):
    if r is None:
        return "not run"
    if "error" in r:
        return "failed: " + r["error"]
    if "rtt_ms" in r:
        return (f"median {statistics.median(r['rtt_ms']):.2f} ms ({len(r['rtt_ms'])}/{r['sent']} answered), "
                f"{r.get('retransmits', '?')} retransmits")
    s = f"{r['bps'] / 1e6:.0f} Mbit/s, {r['cpu_per_gb']:.2f} CPU s/GB"
    if "retransmits" in r:
        s += f", {r['retransmits']} retransmits"
    if "loss" in r:
        s += f", loss {r['loss']:.1f}%"
    return s


# ---- Ostrell ------------------------------------------------------------------------------

def ostrell_row(lab, build, work, seconds, replies, offload=True):
    cli = os.path.join(build, "src/cmd/ostrell-cli/ostrell-cli")
    accounts = os.path.join(work, "accounts.json")
    with open(accounts, "w") as f:
        json.dump({"accounts": [{
            "token": "bench-token-0001",
            "profile": {"username": "bench", "transport": "udp"},
            "open": dict({"transport": "udp", "data_port": "node", "tunnel_ip": TUNNEL_CLIENT,
                          "tunnel_mtu": TUNNEL_MTU}, **({"replies": replies} if replies else {})),
        }]}, f)
    tun = f"ztun{os.getpid() % 100000}"
    ends_env = dict(os.environ) if offload else dict(os.environ, OSTRELL_TUN_OFFLOAD="off")
    node = Proc(in_ns(lab.node, [os.path.join(build, "src/cmd/zr-testnode/zr-testnode"), "--config", accounts,
                                 "--tcp", f"{NODE_ADDR}:8603", "--ws", "", "--udp", f"{NODE_ADDR}:443",
                                 "--forward-tun", tun, "--forward-addr", TUNNEL_GATEWAY,
                                 "--forward-mtu", str(TUNNEL_MTU)]), env=ends_env)
    client = None
    try:
        if node.wait_line(r"account\(s\)", 20) is None:
            log("zr-testnode did not start:\n" + "\n".join(node.lines))
            return None
        env = dict(ends_env, OSTRELL_CLOCK_SOURCE="none", XDG_CONFIG_HOME=os.path.join(work, "config"))
        key = f"vpn://{NODE_ADDR}:999/bench-token-0001"
        argv = [cli, "connect", key]
        client = Proc(in_ns(lab.client, argv), env=env)
        if client.wait_line(r"^Connected:", 60) is None:
            log(f"{os.path.basename(argv[0])} did not connect:\n" + "\n".join(client.lines[-20:]))
            return None
        log("Ostrell: " + run(in_ns(lab.client, ["ip", "route", "get", INTERNET_ADDR])).strip())
        log("node: " + "; ".join(l for l in node.lines if "forwards tunnel traffic" in l))
        return measure(lab, [client, node], seconds)
    finally:
        if client is not None:
            code = client.stop()
            if code != 0:
                log(f"{os.path.basename(client.argv[4])} exited with {code}")
        node.stop()


# ---- wireguard-go -------------------------------------------------------------------------

def wireguard_row(lab, work, seconds):
    keys = {}
    for side in ("node", "client"):
        private = run(["wg", "genkey"]).strip()
        public = run(["wg", "pubkey"], input=private).strip()
        path = os.path.join(work, f"{side}.key")
        with open(path, "w") as f:
            f.write(private + "\n")
        keys[side] = (path, public)
    # The control sockets live in /var/run/wireguard/<name>.sock for every namespace.
    suffix = os.getpid() % 100000
    names = {"node": f"wgn{suffix}", "client": f"wgc{suffix}"}
    nss = {"node": lab.node, "client": lab.client}
    env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="error")
    procs = {}
    try:
        for side in ("node", "client"):
            procs[side] = Proc(in_ns(nss[side], ["wireguard-go", "-f", names[side]]), env=env)
        for side in ("node", "client"):
            sock = f"/var/run/wireguard/{names[side]}.sock"
            until = time.monotonic() + 10
            while not os.path.exists(sock):
                if time.monotonic() > until or procs[side].p.poll() is not None:
                    log("wireguard-go did not start:\n" + "\n".join(procs[side].lines))
                    return None
                time.sleep(0.05)
        n, c = names["node"], names["client"]
        run(in_ns(lab.node, ["wg", "set", n, "listen-port", str(WG_PORT), "private-key", keys["node"][0],
                             "peer", keys["client"][1], "allowed-ips", f"{TUNNEL_CLIENT}/32"]))
        run(["ip", "-n", lab.node, "addr", "add", TUNNEL_GATEWAY, "dev", n])
        run(["ip", "-n", lab.node, "link", "set", n, "mtu", str(TUNNEL_MTU), "up"])
        run(in_ns(lab.client, ["wg", "set", c, "private-key", keys["client"][0], "peer", keys["node"][1],
                               "endpoint", f"{NODE_ADDR}:{WG_PORT}", "allowed-ips", "0.0.0.0/0"]))
        run(["ip", "-n", lab.client, "addr", "add", f"{TUNNEL_CLIENT}/24", "dev", c])
        run(["ip", "-n", lab.client, "link", "set", c, "mtu", str(TUNNEL_MTU), "up"])
        run(["ip", "-n", lab.client, "route", "add", f"{INTERNET_ADDR}/32", "dev", c])
        log("wireguard-go: " + run(in_ns(lab.client, ["ip", "route", "get", INTERNET_ADDR])).strip())
        return measure(lab, [procs["client"], procs["node"]], seconds)
    finally:
        for p in procs.values():
            p.stop()


# ---- the bare path ------------------------------------------------------------------------

def bare_row(lab, seconds):
    """No tunnel: the client's own route through the node's kernel (no process to charge).
    The lab forwards nothing from the client's side; an accept rule ahead of that drop
    opens the path for the row."""
    out = run(in_ns(lab.node, ["nft", "--echo", "--handle", "insert", "rule", "inet", "ostrell_lab", "forward",
                               "iifname", "cl0", "ip", "daddr", INTERNET_ADDR, "accept"]))
    handle = re.search(r"# handle (\d+)", out)
    try:
        log("bare path: " + run(in_ns(lab.client, ["ip", "route", "get", INTERNET_ADDR])).strip())
        return measure(lab, [], seconds)
    finally:
        if handle:
            run(in_ns(lab.node, ["nft", "delete", "rule", "inet", "ostrell_lab", "forward", "handle",
                                 handle.group(1)]))


# ---- report -------------------------------------------------------------------------------

def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2


def summary(runs):
    ok = [r for r in runs if r and "bps" in r]
    if not ok:
        return None
    bps = [r["bps"] / 1e6 for r in ok]
    cpu = [r["cpu_per_gb"] for r in ok if "cpu_per_gb" in r and r["cpu_per_gb"] == r["cpu_per_gb"]]
    loss = [r["loss"] for r in ok if "loss" in r]
    return {"min": min(bps), "med": median(bps), "max": max(bps), "cpu": median(cpu) if cpu else None,
            "loss": median(loss) if loss else None, "n": len(ok)}


def table(results, systems):
    refs = [name for name in ("Ostrell, offloads off", "wireguard-go", "bare path") if name in results]
    head = ["test", "system", "Mbit/s median (min–max)", "CPU s/GB"] + [f"× {r}" for r in refs]
    rows = []
    for test, _ in TESTS:
        sums = {name: summary(results[name][test]) for name in systems if name in results}
        for name in systems:
            if name not in results:
                continue
            m = sums[name]
            if m is None:
                rows.append([test, name, "failed", "—"] + ["—"] * len(refs))
                continue
            rate = f"{m['med']:.0f} ({m['min']:.0f}–{m['max']:.0f})"
            if m["loss"] is not None:
                rate += f", {m['loss']:.1f}% loss"
            cpu = f"{m['cpu']:.2f}" if m["cpu"] is not None and name != "bare path" else "—"
            ratios = []
            for ref in refs:
                r = sums.get(ref)
                ratios.append(f"{m['med'] / r['med']:.2f}" if r and r["med"] > 0 and ref != name else "—")
            rows.append([test, name, rate, cpu] + ratios)
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    lines = ["| " + " | ".join(h.ljust(widths[i]) for i, h in enumerate(head)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(r)) + " |" for r in rows]
    return "\n".join(lines)


def ping_table(results, systems):
    """The ping rows: median round trip (min–max of the rounds' medians) and TCP retransmits."""
    head = ["test", "system", "ping median ms (min–max)", "retransmits (median)"]
    rows = []
    for test, _ in PING_TESTS:
        for name in systems:
            runs = [r for r in results[name][test] if r and "rtt_ms" in r]
            if not runs:
                rows.append([test, name, "failed", "—"])
                continue
            meds = [median(r["rtt_ms"]) for r in runs]
            retr = [r["retransmits"] for r in runs if "retransmits" in r]
            rows.append([test, name, f"{median(meds):.2f} ({min(meds):.2f}–{max(meds):.2f})",
                         f"{median(retr):.0f}" if retr else "—"])
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    lines = ["| " + " | ".join(h.ljust(widths[i]) for i, h in enumerate(head)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(r)) + " |" for r in rows]
    return "\n".join(lines)


def main():
    global CPUS, SYSCALLS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("OSTRELL_BENCH_SECONDS", "10")))
    ap.add_argument("--rounds", type=int, default=3, help="turns of every system (default 3)")
    ap.add_argument("--cpus", default="0,1", help="cores for every process, as taskset takes them; '' for any")
    ap.add_argument("--only", choices=["ostrell", "wireguard"])
    ap.add_argument("--syscalls", action="store_true",
                    help="count the Ostrell ends' system calls per packet with strace -c in the TCP 1-stream tests "
                         "(slows them: read the counts, not the rates)")
    ap.add_argument("--baseline", default="", help="another build directory: an Ostrell row from it too")
    ap.add_argument("--replies", type=json.loads, default=None,
                    help="the node's reply settings for the session, as the accounts file's \"replies\" "
                         "object (e.g. '{\"batch\": false}')")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("tunnel bench: needs root (network namespaces, TUN devices)")
    CPUS = args.cpus or None
    SYSCALLS = args.syscalls
    build = os.path.abspath(args.build)
    systems = []
    if args.only != "wireguard":
        systems += [("Ostrell", lambda lab, work: ostrell_row(lab, build, work, args.seconds, args.replies)),
                    ("Ostrell, offloads off",
                     lambda lab, work: ostrell_row(lab, build, work, args.seconds, args.replies, offload=False))]
    if args.only != "ostrell":
        systems.append(("wireguard-go", lambda lab, work: wireguard_row(lab, work, args.seconds)))
    if args.only is None:
        systems.append(("bare path", lambda lab, work: bare_row(lab, args.seconds)))
    lab = Lab(build)
    iperf_server = Proc(in_ns(lab.internet, ["iperf3", "-s", "-B", INTERNET_ADDR, "--forceflush"]))
    if args.baseline:
        base = os.path.abspath(args.baseline)
        systems.insert(1, ("before", lambda lab, work: ostrell_row(lab, base, work, args.seconds, args.replies)))
    results = {name: {test: [] for test, _ in PING_TESTS + TESTS} for name, _ in systems}
    try:
        if iperf_server.wait_line(r"Server listening", 10) is None:
            raise SystemExit("tunnel bench: iperf3 server did not start")
        with tempfile.TemporaryDirectory(prefix="ostrell-tunnel-bench-") as work:
            for rnd in range(args.rounds):
                for name, fn in systems:
                    log(f"round {rnd + 1}/{args.rounds}: {name}")
                    got = fn(lab, work) or {}
                    for test, _ in PING_TESTS + TESTS:
                        results[name][test].append(got.get(test))
    finally:
        iperf_server.stop()
        lab.close()
    print(f"Tunnel throughput, {args.seconds} s per test, {args.rounds} rounds, tunnel MTU {TUNNEL_MTU}, "
          f"cores {CPUS or 'any'}, CPU = user+sys of the client and node tunnel processes")
    print(table(results, [name for name, _ in systems]))
    print()
    print(ping_table(results, [name for name, _ in systems]))


if __name__ == "__main__":
    main()
