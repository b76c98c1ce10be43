#!/usr/bin/env python3
"""Throughput of every data transport through the full tunnel, as a ratio to the UDP
transport measured in the same run: iperf3 from the lab's client namespace to its internet
namespace, zr-testnode forwarding in the node namespace, ostrell-cli connect --transport T
in the client namespace. Optionally again with the client's path to the node impaired by
netem (added delay and loss), when the kernel has it.

With --rounds N the rows take turns N times (medians with min–max); --baseline BUILD adds
every row again from another build, marked "(before)", with its ratio to that build's udp.

Needs root. Run as ./x bench transports [--seconds N] [--only T,...] [--netem "delay 50ms loss 1%"]
[--rounds N] [--baseline BUILD].
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tunnel_bench import (INTERNET_ADDR, NODE_ADDR, TUNNEL_CLIENT, TUNNEL_GATEWAY, TUNNEL_MTU, Lab,  # noqa: E402
                          Proc, in_ns, iperf, log, run)

NODE_NAME = "node.test"
DATA_PORT = 8443
# (row name, transport word, data lanes the node offers, node arguments, client environment)
TRANSPORTS = [
    ("udp", "udp", 1, [], {}),
    # Both ends with the TUN offloads off: one packet per TUN read and write, as before them.
    ("udp, offloads off", "udp", 1, [], {"OSTRELL_TUN_OFFLOAD": "off"}),
    ("tcp, 1 lane", "tcp", 1, [], {}),
    ("tcp, 4 lanes", "tcp", 4, [], {}),
    ("tcp, 4 lanes, offloads off", "tcp", 4, [], {"OSTRELL_TUN_OFFLOAD": "off"}),
    ("tcp, 8 lanes", "tcp", 8, [], {}),
    ("ws", "ws", 1, [], {}),
    ("https", "https", 1, [], {}),
    ("quic datagrams", "quic", 1, [], {}),
    # The library's own BBR alone, without our sender in charge of datagrams.
    ("quic datagrams, library bbr", "quic", 1, [], {"OSTRELL_QUIC_CC": "library"}),
    ("quic stream", "quic", 1, ["--quic-datagrams", "off"], {}),
    # The node drops 1 % of QUIC packets each way (netem, where the kernel has it, adds
    # loss to every row instead).
    ("quic datagrams, 1% drop", "quic", 1, ["--quic-drop", "0.01"], {}),
    ("quic datagrams, library bbr, 1% drop", "quic", 1, ["--quic-drop", "0.01"], {"OSTRELL_QUIC_CC": "library"}),
]
TESTS = [
    ("TCP, 1 stream", []),
    ("TCP, 4 streams", ["-P", "4"]),
    ("TCP, 1 stream, download", ["-R"]),
]


def make_certs(work):
    """A CA and a certificate for the node's name and address, which the client trusts."""
    ca_key, ca, key, csr, cert = (os.path.join(work, n) for n in ("ca.key", "ca.pem", "node.key", "node.csr", "node.pem"))
    ext = os.path.join(work, "node.ext")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=bench CA", "-keyout", ca_key, "-out", ca])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         f"/CN={NODE_NAME}", "-keyout", key, "-out", csr])
    with open(ext, "w") as f:
        f.write(f"basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                f"subjectAltName=DNS:{NODE_NAME},IP:{NODE_ADDR}\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
         "-extfile", ext, "-out", cert])
    return ca, cert, key


def client_device(lab):
    out = run(in_ns(lab.client, ["ip", "-o", "-4", "route", "get", NODE_ADDR]))
    words = out.split()
    return words[words.index("dev") + 1]


def set_netem(lab, spec):
    """netem on the client's way to the node (both directions see it through the veth)."""
    dev = client_device(lab)
    r = subprocess.run(in_ns(lab.client, ["tc", "qdisc", "replace", "dev", dev, "root", "netem"] + spec.split()),
                       capture_output=True, text=True)
    if r.returncode != 0:
        return r.stderr.strip() or "tc failed"
    return None


def clear_netem(lab):
    subprocess.run(in_ns(lab.client, ["tc", "qdisc", "del", "dev", client_device(lab), "root"]),
                   capture_output=True, text=True)


def transport_row(lab, build, work, certs, transport, lanes, seconds, node_args=(), client_env=None):
    cli = os.path.join(build, "src/cmd/ostrell-cli/ostrell-cli")
    accounts = os.path.join(work, "accounts.json")
    open_settings = {"transport": transport, "data_port": "node", "tunnel_ip": TUNNEL_CLIENT,
                     "tunnel_mtu": TUNNEL_MTU, "server_caps": ["node_endpoints_v1", "https_split_v1"]}
    if lanes > 1:
        open_settings["data_conn_count"] = lanes
    with open(accounts, "w") as f:
        json.dump({"accounts": [{"token": "bench-token-0001",
                                 "profile": {"username": "bench", "transport": transport,
                                             "server_caps": ["node_endpoints_v1", "https_split_v1"]},
                                 "open": open_settings}]}, f)
    ca, cert, key = certs
    tun = f"ztun{os.getpid() % 100000}"
    node = Proc(in_ns(lab.node, [os.path.join(build, "src/cmd/zr-testnode/zr-testnode"), "--config", accounts,
                                 "--tcp", f"{NODE_ADDR}:8603", "--ws", f"{NODE_ADDR}:443", "--cert", cert,
                                 "--key", key, "--udp", f"{NODE_ADDR}:443", "--data", f"{NODE_ADDR}:{DATA_PORT}",
                                 "--forward-tun", tun, "--forward-addr", TUNNEL_GATEWAY,
                                 "--forward-mtu", str(TUNNEL_MTU)] + list(node_args)),
                env=dict(os.environ, **{k: v for k, v in (client_env or {}).items() if k == "OSTRELL_TUN_OFFLOAD"}))
    client = None
    try:
        if node.wait_line(r"account\(s\)", 20) is None:
            log("zr-testnode did not start:\n" + "\n".join(node.lines))
            return None
        env = dict(os.environ, OSTRELL_CLOCK_SOURCE="none", SSL_CERT_FILE=ca,
                   XDG_CONFIG_HOME=os.path.join(work, "config"), **(client_env or {}))
        # HTTPS Split needs a node name: the client namespace resolves it through its own hosts file.
        client = Proc(in_ns(lab.client, [cli, "connect", f"vpn://{NODE_NAME}:999/bench-token-0001",
                                         "--transport", transport]), env=env)
        if client.wait_line(r"^Connected:", 60) is None:
            log(f"{transport} did not connect:\n" + "\n".join(client.lines[-20:]) + "\nnode:\n" +
                "\n".join(node.lines[-20:]))
            return None
        results = {}
        for name, args in TESTS:
            results[name] = iperf(lab, args, seconds)
            r = results[name]
            log(f"  {name}: " + (f"{r['bps'] / 1e6:.0f} Mbit/s" if "bps" in r else "failed: " + r["error"]))
        return results
    finally:
        if client is not None:
            client.stop()
        node.stop()


def table(rows, order):
    """rows: name -> [per-round results]; medians (min–max over rounds) and the ratio of
    medians to the udp row of the same build."""
    head = ["transport"] + [f"{t} Mbit/s (× udp)" for t, _ in TESTS]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]

    def mbits(name, t):
        return [r[t]["bps"] / 1e6 for r in rows.get(name) or [] if r and "bps" in r.get(t, {})]

    for name in order:
        ref = "udp (before)" if name.endswith(" (before)") else "udp"
        cells = [name]
        for t, _ in TESTS:
            v, base = mbits(name, t), mbits(ref, t)
            if not v:
                cells.append("—")
                continue
            med = statistics.median(v)
            cell = f"{med:.0f}" if len(v) == 1 else f"{med:.0f} ({min(v):.0f}–{max(v):.0f})"
            if base:
                cell += f" ({med / statistics.median(base):.2f}×)"
            cells.append(cell)
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("OSTRELL_BENCH_SECONDS", "10")))
    ap.add_argument("--only", default="", help="comma-separated row names or transport words (udp always runs)")
    ap.add_argument("--netem", default="", help='also measure with this netem impairment, e.g. "delay 50ms loss 1%%"')
    ap.add_argument("--rounds", type=int, default=1, help="rows take turns this many times")
    ap.add_argument("--baseline", default="", help="another build directory: every row from it too")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("transport bench: needs root (network namespaces, TUN devices)")
    build = os.path.abspath(args.build)
    # Row names hold commas themselves: a whole row name first, else a comma-separated list.
    names = [t[0] for t in TRANSPORTS]
    wanted = [args.only] if args.only in names else [w.strip() for w in args.only.split(",") if w.strip()]
    chosen = [t for t in TRANSPORTS if t[1] == "udp" or not wanted or t[0] in wanted or t[1] in wanted]
    builds = [("", build)] + ([(" (before)", os.path.abspath(args.baseline))] if args.baseline else [])
    order = [t[0] + label for t in chosen for label, _ in builds]
    lab = Lab(build)
    hosts_dir = f"/etc/netns/{lab.client}"
    iperf_server = Proc(in_ns(lab.internet, ["iperf3", "-s", "-B", INTERNET_ADDR, "--forceflush"]))
    conditions = [("clean", "")] + ([(args.netem, args.netem)] if args.netem else [])
    results = {c: {} for c, _ in conditions}
    skipped = {}
    try:
        with open(os.path.join(hosts_dir, "hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost\n{NODE_ADDR} {NODE_NAME}\n")
        if iperf_server.wait_line(r"Server listening", 10) is None:
            raise SystemExit("transport bench: iperf3 server did not start")
        with tempfile.TemporaryDirectory(prefix="ostrell-transport-bench-") as work:
            certs = make_certs(work)
            for cond, spec in conditions:
                if spec:
                    err = set_netem(lab, spec)
                    if err:
                        skipped[cond] = err
                        log(f"netem {spec!r} not available: {err}")
                        continue
                try:
                    for i in range(args.rounds):
                        for name, word, lanes, node_args, client_env in chosen:
                            for label, b in builds:
                                log(f"{name}{label} ({cond}), round {i + 1} of {args.rounds}")
                                r = transport_row(lab, b, work, certs, word, lanes, args.seconds, node_args,
                                                  client_env)
                                results[cond].setdefault(name + label, []).append(r)
                finally:
                    if spec:
                        clear_netem(lab)
    finally:
        iperf_server.stop()
        lab.close()  # removes the namespace's /etc/netns files too
    print(f"Transport throughput through the tunnel, {args.seconds} s per test, tunnel MTU {TUNNEL_MTU}; "
          f"ratio to the udp transport of the same run and condition")
    for cond, _ in conditions:
        print(f"\n{cond}:")
        if cond in skipped:
            print(f"not measured: netem is not available here ({skipped[cond]})")
        else:
            print(table(results[cond], order))


if __name__ == "__main__":
    main()
