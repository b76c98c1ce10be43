#!/usr/bin/env python3
"""System calls per tunnelled packet: the lab, zr-testnode and ostrell-cli connect over one
transport as in the transport bench, and perf counting the socket and TUN system calls of the
client and of the node while iperf3 moves one TCP stream each way. Packets are the TCP
bytes carried divided by the segment size of the tunnel MTU.

Needs root and perf. Run as python3 bench/syscall_census.py --build build [--transport udp|quic]
[--seconds N] (under flock /tmp/ostrell-bench.lock, like the other benches).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tunnel_bench import INTERNET_ADDR, NODE_ADDR, TUNNEL_CLIENT, TUNNEL_GATEWAY, TUNNEL_MTU, Lab, Proc, in_ns, log  # noqa: E402
from transport_bench import DATA_PORT, NODE_NAME, make_certs  # noqa: E402

CALLS = ["recvmmsg", "recvfrom", "recvmsg", "read", "sendmmsg", "sendmsg", "sendto", "write", "writev"]
SEGMENT = TUNNEL_MTU - 52  # IPv4 + TCP with timestamps


def census(pid, seconds):
    events = ",".join(f"syscalls:sys_enter_{c}" for c in CALLS)
    return subprocess.Popen(["perf", "stat", "-x", ",", "-e", events, "-p", str(pid), "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def counts(p):
    _, err = p.communicate()
    out = {}
    for line in err.splitlines():
        f = line.split(",")
        if len(f) > 2 and f[2].startswith("syscalls:sys_enter_") and f[0].isdigit():
            out[f[2].removeprefix("syscalls:sys_enter_")] = int(f[0])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--transport", default="udp")
    ap.add_argument("--seconds", type=int, default=4)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    lab = Lab(build)
    server = Proc(in_ns(lab.internet, ["iperf3", "-s", "-B", INTERNET_ADDR, "--forceflush"]))
    node = client = None
    rows = []
    try:
        with open(f"/etc/netns/{lab.client}/hosts", "w") as f:
            f.write(f"127.0.0.1 localhost\n{NODE_ADDR} {NODE_NAME}\n")
        server.wait_line(r"Server listening", 10)
        with tempfile.TemporaryDirectory(prefix="ostrell-syscalls-") as work:
            ca, cert, key = make_certs(work)
            accounts = os.path.join(work, "accounts.json")
            with open(accounts, "w") as f:
                json.dump({"accounts": [{"token": "bench-token-0001", "profile": {"username": "b", "transport": args.transport},
                                         "open": {"transport": args.transport, "data_port": "node",
                                                  "tunnel_ip": TUNNEL_CLIENT, "tunnel_mtu": TUNNEL_MTU}}]}, f)
            node = Proc(in_ns(lab.node, [os.path.join(build, "src/cmd/zr-testnode/zr-testnode"), "--config", accounts,
                                         "--tcp", f"{NODE_ADDR}:8603", "--ws", f"{NODE_ADDR}:443", "--cert", cert,
                                         "--key", key, "--udp", f"{NODE_ADDR}:443", "--data", f"{NODE_ADDR}:{DATA_PORT}",
                                         "--forward-tun", f"ztun{os.getpid() % 100000}", "--forward-addr",
                                         TUNNEL_GATEWAY, "--forward-mtu", str(TUNNEL_MTU)]))
            node.wait_line(r"account\(s\)", 20)
            env = dict(os.environ, OSTRELL_CLOCK_SOURCE="none", SSL_CERT_FILE=ca, XDG_CONFIG_HOME=os.path.join(work, "c"))
            client = Proc(in_ns(lab.client, [os.path.join(build, "src/cmd/ostrell-cli/ostrell-cli"), "connect",
                                             f"vpn://{NODE_NAME}:999/bench-token-0001", "--transport", args.transport]),
                          env=env)
            if client.wait_line(r"^Connected:", 60) is None:
                raise SystemExit("did not connect:\n" + "\n".join(client.lines[-10:]))
            for name, extra in (("upload", []), ("download", ["-R"])):
                pc, pn = census(client.p.pid, args.seconds), census(node.p.pid, args.seconds)
                out = subprocess.run(in_ns(lab.client, ["iperf3", "-c", INTERNET_ADDR, "-t", str(args.seconds + 1), "-J"]
                                           + extra), capture_output=True, text=True).stdout
                end = json.loads(out)["end"]
                packets = end["sum_received"]["bytes"] / SEGMENT
                rows.append((name, packets, counts(pc), counts(pn)))
                log(f"{name}: {packets:.0f} packets")
    finally:
        for p in (client, node, server):
            if p:
                p.stop()
        lab.close()
    print(f"System calls per tunnelled packet, transport {args.transport}, one TCP stream, {args.seconds} s counted")
    print("| direction | side | " + " | ".join(CALLS) + " | all |")
    print("|---|---|" + "---|" * (len(CALLS) + 1))
    for name, packets, c, n in rows:
        for side, k in (("client", c), ("node", n)):
            cells = [f"{k.get(x, 0) / packets:.3f}" for x in CALLS]
            print(f"| {name} | {side} | " + " | ".join(cells) + f" | {sum(k.values()) / packets:.3f} |")


if __name__ == "__main__":
    main()
