#!/usr/bin/env python3
"""Tunnel throughput: iperf3 from the lab's client namespace to its internet namespace,
once through an Ostrell tunnel (zr-testnode forwarding in the node namespace, ostrell-cli
connect in the client namespace) and once through wireguard-go at both ends, over the
same namespaces, addresses, MTU and NAT. Prints Mbit/s, the ratio and CPU seconds per
gigabyte of the two tunnel end processes for each test.

With --rounds N the rows take turns N times and each figure is the median with min–max;
--baseline BUILD adds an Ostrell row from another build ("before"). The ping rows send a
ping every 10 ms through the tunnel while a TCP stream fills it, and give its round trip.

Needs root. Run as ./x bench tunnel [--seconds N] [--only ostrell|wireguard] [--rounds N]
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


def in_ns(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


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
        before = sum(p.cpu_seconds() for p in ends)
        r = iperf(lab, args, seconds)
        after = sum(p.cpu_seconds() for p in ends)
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

def ostrell_row(lab, build, work, seconds, replies):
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
    node = Proc(in_ns(lab.node, [os.path.join(build, "src/cmd/zr-testnode/zr-testnode"), "--config", accounts,
                                 "--tcp", f"{NODE_ADDR}:8603", "--ws", "", "--udp", f"{NODE_ADDR}:443",
                                 "--forward-tun", tun, "--forward-addr", TUNNEL_GATEWAY,
                                 "--forward-mtu", str(TUNNEL_MTU)]))
    client = None
    try:
        if node.wait_line(r"account\(s\)", 20) is None:
            log("zr-testnode did not start:\n" + "\n".join(node.lines))
            return None
        env = dict(os.environ, OSTRELL_CLOCK_SOURCE="none", XDG_CONFIG_HOME=os.path.join(work, "config"))
        key = f"vpn://{NODE_ADDR}:999/bench-token-0001"
        argv = [cli, "connect", key]
        client = Proc(in_ns(lab.client, argv), env=env)
        if client.wait_line(r"^Connected:", 60) is None:
            log(f"{os.path.basename(argv[0])} did not connect:\n" + "\n".join(client.lines[-20:]))
            return None
        log("Ostrell: " + run(in_ns(lab.client, ["ip", "route", "get", INTERNET_ADDR])).strip())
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


# ---- report -------------------------------------------------------------------------------

def table(ostrell, wireguard, ostrell_name):
    def mbit(r):
        return f"{r['bps'] / 1e6:.0f}" if r and "bps" in r else "—"

    def cpu(r):
        return f"{r['cpu_per_gb']:.2f}" if r and "cpu_per_gb" in r else "—"

    def loss(r):
        return f" ({r['loss']:.1f}% loss)" if r and "loss" in r else ""

    head = ["test", f"{ostrell_name} Mbit/s", "wireguard-go Mbit/s", "ratio", f"{ostrell_name} CPU s/GB",
            "wireguard-go CPU s/GB"]
    rows = []
    for name, _ in TESTS:
        o = (ostrell or {}).get(name)
        w = (wireguard or {}).get(name)
        ratio = "—"
        if o and w and "bps" in o and "bps" in w and w["bps"] > 0:
            ratio = f"{o['bps'] / w['bps']:.2f}"
        rows.append([name, mbit(o) + loss(o), mbit(w) + loss(w), ratio, cpu(o), cpu(w)])
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    lines = ["| " + " | ".join(h.ljust(widths[i]) for i, h in enumerate(head)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(r)) + " |" for r in rows]
    return "\n".join(lines)


def spread(values, fmt):
    """Median with min–max of one figure over the rounds."""
    if not values:
        return "—"
    if len(values) == 1:
        return fmt(values[0])
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}–{fmt(max(values))})"


def rounds_table(systems, rounds):
    """systems: [(name, [per-round results])]; a row per test, medians with min–max."""
    head = ["test"]
    for name, _ in systems:
        head += [f"{name}", f"{name} CPU s/GB", f"{name} retr."]
    head += [f"{systems[0][0]} / {n}" for n, _ in systems[1:]]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]

    def vals(results, test, key):
        return [r[test][key] for r in results if r and test in r and key in r[test]]

    for test, _ in PING_TESTS + TESTS:
        cells = [test]
        medians = []
        for _, results in systems:
            if test.startswith("ping"):
                rtts = [statistics.median(r[test]["rtt_ms"]) for r in results if r and "rtt_ms" in r.get(test, {})]
                cells.append(spread(rtts, lambda v: f"{v:.2f} ms"))
                cells.append("—")
                medians.append(statistics.median(rtts) if rtts else None)
            else:
                bps = [v / 1e6 for v in vals(results, test, "bps")]
                cells.append(spread(bps, lambda v: f"{v:.0f}"))
                cells.append(spread(vals(results, test, "cpu_per_gb"), lambda v: f"{v:.2f}"))
                medians.append(statistics.median(bps) if bps else None)
            cells.append(spread(vals(results, test, "retransmits"), lambda v: f"{v:.0f}"))
        for m in medians[1:]:
            cells.append(f"{medians[0] / m:.2f}" if medians[0] and m else "—")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("OSTRELL_BENCH_SECONDS", "10")))
    ap.add_argument("--only", choices=["ostrell", "wireguard"])
    ap.add_argument("--rounds", type=int, default=1, help="rows take turns this many times")
    ap.add_argument("--baseline", default="", help="another build directory: an Ostrell row from it too")
    ap.add_argument("--replies", type=json.loads, default=None,
                    help="the node's reply settings for the session, as the accounts file's \"replies\" "
                         "object (e.g. '{\"batch\": false}')")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("tunnel bench: needs root (network namespaces, TUN devices)")
    build = os.path.abspath(args.build)
    lab = Lab(build)
    iperf_server = Proc(in_ns(lab.internet, ["iperf3", "-s", "-B", INTERNET_ADDR, "--forceflush"]))
    ostrell = wireguard = None
    systems = []
    if args.only != "wireguard":
        systems.append(("Ostrell", lambda work: ostrell_row(lab, build, work, args.seconds, args.replies)))
        if args.baseline:
            base = os.path.abspath(args.baseline)
            systems.append(("before", lambda work: ostrell_row(lab, base, work, args.seconds, args.replies)))
    if args.only != "ostrell":
        systems.append(("wireguard-go", lambda work: wireguard_row(lab, work, args.seconds)))
    per_round = {name: [] for name, _ in systems}
    try:
        if iperf_server.wait_line(r"Server listening", 10) is None:
            raise SystemExit("tunnel bench: iperf3 server did not start")
        with tempfile.TemporaryDirectory(prefix="ostrell-tunnel-bench-") as work:
            for i in range(args.rounds):
                for name, row in systems:
                    log(f"{name} row, round {i + 1} of {args.rounds}")
                    per_round[name].append(row(work))
    finally:
        iperf_server.stop()
        lab.close()
    ostrell = (per_round.get("Ostrell") or [None])[0]
    wireguard = (per_round.get("wireguard-go") or [None])[0]
    print(f"Tunnel throughput, {args.seconds} s per test, tunnel MTU {TUNNEL_MTU}, "
          f"CPU = user+sys of the client and node tunnel processes")
    if args.rounds == 1 and not args.baseline:
        print(table(ostrell, wireguard, "Ostrell"))
    else:
        print(f"{args.rounds} round(s), rows interleaved; median (min–max) over the rounds; Mbit/s unless marked")
        print(rounds_table([(n, per_round[n]) for n, _ in systems], args.rounds))
    if args.only != "wireguard" and ostrell is None:
        print("Ostrell row: not run (see above)")


if __name__ == "__main__":
    main()
