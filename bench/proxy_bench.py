#!/usr/bin/env python3
"""A 50 MB download through the local proxy (SOCKS5) beside the same download through the
full tunnel, in one run, with no added delay and with 50 ms added round-trip time on the
tunnel path: Mbit/s, the ratio proxy / full tunnel, and the receive window the proxy's
userspace stack advertised to the server (as the server's socket saw it). The delay is
the simulator's (zr-testnode --forward-delay holds every packet from the client before it
enters the node's TUN), so it needs no netem in the kernel.

Then, without added delay, the proxy's front ends side by side in one proxy run: SOCKS5, an
HTTP CONNECT tunnel and plain http:// forwarding (a Content-Length body, a chunked one, and
uploads through CONNECT and plain forwarding): Mbit/s, the proxy process's CPU seconds per
GB and the ratio to the CONNECT row of the same direction.

Needs root. Run as ./x bench proxy [--megabytes N] [--delay-ms 50].
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tunnel_bench import INTERNET_ADDR, NODE_ADDR, TUNNEL_CLIENT, TUNNEL_GATEWAY, TUNNEL_MTU, Lab, Proc, in_ns, log  # noqa: E402

HTTP_PORT = 8080

# GET /blob (Content-Length), GET /chunked (the same bytes as 64 KiB chunks), POST /sink
# (reads the body, either framing, and answers its length).
HTTP_SERVER = r"""
import http.server, socketserver, sys
blob = open(sys.argv[2], "rb").read()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        if self.path == "/chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            view = memoryview(blob)
            for i in range(0, len(blob), 65536):
                piece = view[i:i + 65536]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(blob)))
            self.end_headers()
            self.wfile.write(blob)
    def do_POST(self):
        n = 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                while size > 0:
                    got = len(self.rfile.read(min(size, 1 << 20)))
                    n += got
                    size -= got
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left > 0:
                got = len(self.rfile.read(min(left, 1 << 20)))
                n += got
                left -= got
        body = str(n).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
S((sys.argv[1], int(sys.argv[3])), H).serve_forever()
"""


def start_node(lab, build, work, delay_ms):
    accounts = os.path.join(work, "accounts.json")
    with open(accounts, "w") as f:
        json.dump({"accounts": [{"token": "bench-token-0001", "profile": {"username": "bench"},
                                 "open": {"transport": "udp", "data_port": "node", "tunnel_ip": TUNNEL_CLIENT,
                                          "tunnel_mtu": TUNNEL_MTU}}]}, f)
    tun = f"ptun{os.getpid() % 100000}"
    node = Proc(in_ns(lab.node, [os.path.join(build, "src/cmd/zr-testnode/zr-testnode"), "--config", accounts,
                                 "--tcp", f"{NODE_ADDR}:8603", "--ws", "", "--udp", f"{NODE_ADDR}:443",
                                 "--forward-tun", tun, "--forward-addr", TUNNEL_GATEWAY,
                                 "--forward-mtu", str(TUNNEL_MTU), "--forward-delay", str(delay_ms)]))
    if node.wait_line(r"account\(s\)", 20) is None:
        raise SystemExit("proxy bench: zr-testnode did not start:\n" + "\n".join(node.lines))
    return node


def window_watch(lab, stop, seen):
    """The largest send window the server's sockets towards the node saw (the client's
    advertised receive window after scaling)."""
    while not stop.is_set():
        out = subprocess.run(in_ns(lab.internet, ["ss", "-tinH", "state", "established", "src",
                                                  f"{INTERNET_ADDR}:{HTTP_PORT}"]),
                             capture_output=True, text=True).stdout
        for m in re.finditer(r"snd_wnd:(\d+)", out):
            seen.append(int(m.group(1)))
        time.sleep(0.2)


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def download(lab, curl_args, size, path="/blob", upload=None, pid=None):
    """One transfer with curl: a download of path, or with upload a POST of that file to
    /sink; its rate and, with pid, that process's CPU seconds per GB moved."""
    url = f"http://{INTERNET_ADDR}:{HTTP_PORT}" + ("/sink" if upload else path)
    argv = ["curl", "-s", "-o", "/dev/null" if not upload else "-", "--max-time", "300"]
    argv += ["-w", "" if upload else "%{size_download}"]
    if upload:
        argv += ["--data-binary", "@" + upload, "-H", "Content-Type: application/octet-stream"]
    cpu0 = cpu_seconds(pid) if pid else None
    t0 = time.monotonic()
    r = subprocess.run(in_ns(lab.client, argv + curl_args + [url]), capture_output=True, text=True)
    dt = time.monotonic() - t0
    if r.returncode != 0 or int(r.stdout or 0) != size:
        return {"error": f"curl rc={r.returncode} got {r.stdout!r} {r.stderr.strip()[:120]}"}
    out = {"bps": size * 8 / dt}
    if pid:
        out["cpu_per_gb"] = (cpu_seconds(pid) - cpu0) / (size / 1e9)
    return out


def best_of(repeat, f):
    best = None
    for _ in range(repeat):
        r = f()
        if "error" in r:
            return r
        best = r if best is None or r["bps"] > best["bps"] else best
    return best


def front_ends(lab, build, work, size, repeat, blob):
    """The proxy's front ends in one proxy run: (name, result, CONNECT row it is compared with)."""
    cli = os.path.join(build, "src/cmd/ostrell-cli/ostrell-cli")
    argv = [cli, "connect", f"vpn://{NODE_ADDR}:999/bench-token-0001", "--mode", "proxy"]
    env = dict(os.environ, OSTRELL_CLOCK_SOURCE="none", XDG_CONFIG_HOME=os.path.join(work, "config"))
    client = Proc(in_ns(lab.client, argv), env=env)
    try:
        line = client.wait_line(r"^Local proxy: ", 30)
        if line is None or client.wait_line(r"^Connected:", 60) is None:
            return [("proxy", {"error": "did not connect:\n" + "\n".join(client.lines[-10:])}, None)]
        addr = line.split()[2]
        pid = client.p.pid
        rows = [
            ("download, SOCKS5", dict(curl_args=["--socks5", addr]), "download, HTTP CONNECT"),
            ("download, HTTP CONNECT", dict(curl_args=["-p", "-x", "http://" + addr]), None),
            ("download, plain HTTP", dict(curl_args=["-x", "http://" + addr]), "download, HTTP CONNECT"),
            ("download, plain HTTP chunked", dict(curl_args=["-x", "http://" + addr], path="/chunked"),
             "download, HTTP CONNECT"),
            ("upload, HTTP CONNECT", dict(curl_args=["-p", "-x", "http://" + addr], upload=blob), None),
            ("upload, plain HTTP", dict(curl_args=["-x", "http://" + addr], upload=blob), "upload, HTTP CONNECT"),
            ("upload, plain HTTP chunked",
             dict(curl_args=["-x", "http://" + addr, "-H", "Transfer-Encoding: chunked"], upload=blob),
             "upload, HTTP CONNECT"),
        ]
        out = []
        for name, kw, base in rows:
            r = best_of(repeat, lambda: download(lab, size=size, pid=pid, **kw))
            log(f"{name}: {r}")
            out.append((name, r, base))
        return out
    finally:
        client.stop()


def run_mode(lab, build, work, mode, size, repeat):
    cli = os.path.join(build, "src/cmd/ostrell-cli/ostrell-cli")
    argv = [cli, "connect", f"vpn://{NODE_ADDR}:999/bench-token-0001"] + (["--mode", "proxy"] if mode == "proxy" else [])
    env = dict(os.environ, OSTRELL_CLOCK_SOURCE="none", XDG_CONFIG_HOME=os.path.join(work, "config"))
    client = Proc(in_ns(lab.client, argv), env=env)
    try:
        curl_args = []
        if mode == "proxy":
            line = client.wait_line(r"^Local proxy: ", 30)
            if line is None:
                return {"error": "no local proxy:\n" + "\n".join(client.lines[-10:])}
            curl_args = ["--socks5", line.split()[2]]
        if client.wait_line(r"^Connected:", 60) is None:
            return {"error": "did not connect:\n" + "\n".join(client.lines[-10:])}
        return best_of(repeat, lambda: download(lab, curl_args, size))
    finally:
        client.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--megabytes", type=int, default=50)
    ap.add_argument("--delay-ms", type=int, default=50, help="the added round-trip time of the second condition")
    ap.add_argument("--repeat", type=int, default=2, help="downloads per row; the best counts")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("proxy bench: needs root (network namespaces)")
    size = args.megabytes * 1000 * 1000
    with tempfile.TemporaryDirectory(prefix="ostrell-proxy-bench-") as work:
        blob_dir = os.path.join(work, "www")
        os.makedirs(blob_dir)
        with open(os.path.join(blob_dir, "blob"), "wb") as f:
            f.write(os.urandom(size))
        lab = Lab(args.build)
        http = node = None
        try:
            http = Proc(in_ns(lab.internet, [sys.executable, "-c", HTTP_SERVER, INTERNET_ADDR,
                                             os.path.join(blob_dir, "blob"), str(HTTP_PORT)]))
            time.sleep(0.5)
            rows = []
            fronts = []
            for cond, delay in (("0 ms added", 0), (f"{args.delay_ms} ms added", args.delay_ms)):
                node = start_node(lab, args.build, work, delay)
                try:
                    full = run_mode(lab, args.build, work, "vpn", size, args.repeat)
                    stop, seen = threading.Event(), []
                    watcher = threading.Thread(target=window_watch, args=(lab, stop, seen))
                    watcher.start()
                    try:
                        prox = run_mode(lab, args.build, work, "proxy", size, args.repeat)
                    finally:
                        stop.set()
                        watcher.join()
                    rows.append((cond, full, prox, max(seen) if seen else None))
                    log(f"{cond}: full {full} proxy {prox}")
                    if delay == 0:
                        fronts = front_ends(lab, args.build, work, size, args.repeat, os.path.join(blob_dir, "blob"))
                finally:
                    node.stop()
                    node = None
        finally:
            for p in (node, http):
                if p is not None:
                    p.stop()
            lab.close()
    print(f"\n{args.megabytes} MB download over HTTP from the internet namespace, Mbit/s (best of {args.repeat})\n")
    print("| RTT | full tunnel | proxy (SOCKS5) | proxy / full | window seen by the server |")
    print("|---|---|---|---|---|")
    for cond, full, prox, win in rows:
        f = f"{full['bps'] / 1e6:.0f}" if "bps" in full else "failed"
        p = f"{prox['bps'] / 1e6:.0f}" if "bps" in prox else "failed"
        ratio = f"{prox['bps'] / full['bps']:.2f}×" if "bps" in full and "bps" in prox else "—"
        w = f"{win} B" if win else "—"
        print(f"| {cond} | {f} | {p} | {ratio} | {w} |")
    for cond, full, prox, _ in rows:
        for name, r in (("full", full), ("proxy", prox)):
            if "error" in r:
                print(f"{cond}, {name}: {r['error']}")
    print(f"\nThe proxy's front ends, {args.megabytes} MB, 0 ms added, one proxy run (best of {args.repeat})\n")
    print("| transfer | Mbit/s | CPU s/GB (proxy process) | ratio to CONNECT |")
    print("|---|---|---|---|")
    byname = {name: r for name, r, _ in fronts}
    for name, r, base in fronts:
        if "bps" not in r:
            print(f"| {name} | failed: {r['error']} | | |")
            continue
        b = byname.get(base) if base else None
        ratio = f"{r['bps'] / b['bps']:.2f}×" if b and "bps" in b else "—"
        print(f"| {name} | {r['bps'] / 1e6:.0f} | {r['cpu_per_gb']:.1f} | {ratio} |")


if __name__ == "__main__":
    main()
