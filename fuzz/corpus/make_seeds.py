#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Seeds come from the test fixtures (control and data frame vectors, signed manifests, the
simulator's demo accounts, the store's golden file) or are built here in each target's
input layout (see the comment at the top of fuzz/<target>.cpp). Run it again after a
fixture or a layout changes; the output is the same on every run.
"""
import base64
import json
import pathlib
import re
import struct

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent.parent
FIXTURES = TOP / "tests" / "fixtures"


def write(target, name, data):
    folder = HERE / target
    folder.mkdir(exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


def clear(target):
    folder = HERE / target
    if folder.is_dir():
        for f in folder.iterdir():
            f.unlink()


def ipv6_packet(src, dst, payload):
    head = struct.pack(">IHBB", 0x60000000, len(payload), 17, 64)
    return head + bytes.fromhex(src) + bytes.fromhex(dst) + payload


def batch(packets):
    out = struct.pack(">H", len(packets))
    for p in packets:
        out += struct.pack(">H", len(p)) + p
    return out


def ws_frame(opcode, payload, mask=None, fin=True):
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    m = 0x80 if mask else 0
    if n <= 125:
        head = bytes([b0, m | n])
    elif n <= 0xFFFF:
        head = bytes([b0, m | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, m | 127]) + struct.pack(">Q", n)
    if mask:
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        head += mask
    return head + payload


def superframe_generated(frame_id, count, seed, frame):
    return bytes([3, frame_id, count - 1, seed, len(frame)]) + frame


def main():
    control = json.loads((FIXTURES / "control_vectors.json").read_text())
    data = json.loads((FIXTURES / "data_vectors.json").read_text())
    manifests = json.loads((FIXTURES / "manifest_vectors.json").read_text())
    accounts = json.loads((TOP / "testnode" / "demo_accounts.json").read_text())
    for t in ("batches", "connection_key", "control_frame", "control_response", "data_frame",
              "manifest", "packet_inspection", "prefs", "profile_store", "proxy_parsers", "superframes",
              "ws_frames"):
        clear(t)

    # Connection keys.
    for i, key in enumerate([
            "vpn://127.0.0.2:999/demo-token-0001",
            "zr://[2001:db8::1]:443/k3y_ASCII-token.0123",
            "node.test:8603/demo-expired-0002",
            "VPN://user@Host.Example:1/a%2Fb?x=1#frag"]):
        write("connection_key", f"key-{i}", key)

    # Control frames: the fixtures' response frames as they arrive, and the parts of what
    # the node seals and of a request.
    for r in control["responses"][:3]:
        write("control_frame", f"response-{r['name']}", b"\x00" + bytes.fromhex(r["frame"]))
    r = control["responses"][0]
    write("control_frame", "node-sealed", b"\x01\x07" + bytes.fromhex(r["salt"]) + bytes.fromhex(r["plaintext"]))
    q = control["requests"][0]
    write("control_frame", "request",
          b"\x02" + struct.pack(">Q", q["timestamp"]) + bytes.fromhex(q["random"]) + b"\x03pad"
          + q["json"].encode())

    # Control responses: the fixtures' answers, and the simulator's profiles and open answers.
    for r in control["responses"][:2]:
        write("control_response", f"response-{r['name']}.json", r["json"])
    for a in accounts["accounts"]:
        write("control_response", f"profile-{a['token']}.json", json.dumps(a["profile"], ensure_ascii=False))
        if "open" not in a:
            continue
        opened = dict(a["profile"], status="ok", session_id="1a2b3c4d",
                      session_key=base64.b64encode(bytes(range(32))).decode(), data_port=40000,
                      data_conn_count=1, data_features=["ipv4_reply_batch_v1", "udp_superframe_v1", "ipv6_tunnel_v1"])
        opened.update({k: v for k, v in a["open"].items() if k not in ("data_port", "ipv6")})
        if "ipv6" in a["open"]:
            opened.update(ipv6_enabled=a["open"]["ipv6"]["enabled"], tunnel_ipv6="2001:db8:1::2",
                          tunnel_ipv6_prefix_length=a["open"]["ipv6"]["prefix_length"])
        write("control_response", f"open-{a['token']}.json", json.dumps(opened, ensure_ascii=False))

    # Data frames: the fixtures' node frames, and runs of sequence numbers.
    for v in data["vectors"]:
        if v["direction"] != "S2C":
            continue
        cipher = 0 if v["cipher"] == "aes-128-gcm" else 1
        write("data_frame", f"frame-{v['name'].replace('/', '-')}", bytes([cipher]) + bytes.fromhex(v["frame"]))
    write("data_frame", "run-forward", bytes([2]) + bytes.fromhex("000001" "000001" "010001" "000100" "010080"
                                                                  "020000" "200005" "140001" "180001" "1c0001"))
    write("data_frame", "run-window-edge", bytes([3]) + bytes.fromhex("00ffff" "000200" "020002" "020003"
                                                                      "020001" "030000" "010000"))

    # Batches: the fixtures' IPv4 reply batch, and an IPv6 batch for the tunnel address.
    for v in data["vectors"]:
        if v["name"] == "aes-128-gcm/ipv4_reply_batch":
            write("batches", "ipv4-reply", b"\x00\xff" + bytes.fromhex(v["plaintext"])[1:])
    write("batches", "ipv4-stop", b"\x00\x01" + batch([b"\x45" + bytes(27), b"\x45" + bytes(19), b"\x45" + bytes(40)]))
    tunnel = "20010db8000100000000000000000002"
    peer = "20010db8ffff00000000000000000001"
    write("batches", "ipv6-reply", b"\x01" + struct.pack(">H", 1360)
          + batch([ipv6_packet(peer, tunnel, b"hello"), ipv6_packet(peer, tunnel, bytes(64))]))

    # Superframes: a frame in three pieces out of order, one cut into eight, fragments of
    # two ids interleaved with a pause, and a fragment past its time.
    frame = bytes(range(200))
    write("superframes", "three-pieces", superframe_generated(7, 3, 5, frame[:90]))
    write("superframes", "eight-pieces", superframe_generated(9, 8, 77, frame))
    sid_frag = lambda op, fid, idx, cnt, total, body: bytes([op, fid, idx, cnt, total, len(body)]) + body
    write("superframes", "interleaved",
          sid_frag(1, 1, 0, 2, 6, b"abc") + sid_frag(1, 2, 1, 2, 4, b"zz") + b"\x02\x03\xe8"
          + sid_frag(1, 1, 1, 2, 6, b"def") + sid_frag(1, 2, 0, 2, 4, b"yy") + sid_frag(1, 2, 0, 2, 4, b"yy"))
    # The table filled past its cap, then the second halves of the oldest and newest.
    write("superframes", "over-the-cap", bytes([6, 70, 10]) + sid_frag(1, 10, 1, 2, 2, b"\x0a")
          + sid_frag(1, 79, 1, 2, 2, b"\x4f") + sid_frag(1, 11, 1, 2, 2, b"\x0b"))
    write("superframes", "expired",
          sid_frag(1, 4, 0, 2, 4, b"ab") + b"\x02\x07\xd1" + sid_frag(1, 4, 1, 2, 4, b"cd")
          + sid_frag(1, 4, 0, 2, 4, b"ab"))

    # WebSocket frames after the upgrade.
    write("ws_frames", "binary-then-close", b"\x10" + ws_frame(2, b"hello") + ws_frame(2, bytes(300)) + ws_frame(8, b"\x03\xe8"))
    write("ws_frames", "masked-fragments", b"\x83" + ws_frame(2, b"part one ", b"\x01\x02\x03\x04", fin=False)
          + ws_frame(0, b"part two", b"\xa0\xb0\xc0\xd0") + ws_frame(10, b"pong") + ws_frame(1, b"text")
          + ws_frame(8, b""))
    write("ws_frames", "ping", b"\x05" + ws_frame(2, b"before") + ws_frame(9, b"are you there"))
    # Control frames at their 125-byte limit, lengths in the two-byte form, then data.
    write("ws_frames", "control-at-limit", b"\x3f" + bytes([0x8A, 126]) + struct.pack(">H", 125) + bytes(125)
          + ws_frame(2, bytes(range(200))) + bytes([0x88, 126]) + struct.pack(">H", 125) + b"\x03\xe8" + bytes(123))

    # Manifests as the fixtures' signer wrote them.
    for c in manifests["cases"]:
        if c["name"] in ("manifest", "nested_signature", "literal_numbers", "key_order", "escapes", "whitespace"):
            write("manifest", f"{c['name']}.json", base64.b64decode(c["signed_b64"]))

    # The store's golden file, and small ones.
    test = (TOP / "tests" / "profiledb" / "file_format_test.cpp").read_text()
    golden = re.search(r'kFullAndBare = R"\((.*?)\)";', test, re.S).group(1)
    write("profile_store", "golden.json", golden)
    write("profile_store", "one-bare.json", '{"profiles": [{"id": "t@h_1", "server": "h:1", "secret": "t"}]}')
    write("profile_store", "empty.json", '{"profiles": []}')

    # Preferences: every key, and the older bare forms.
    write("prefs", "full.json", "\n".join([
        "{", '  "close_behavior": "quit",', '  "kill_switch": true,', '  "last_update_prompt_build": 920,',
        '  "last_update_prompt_unix": 1765000000,', '  "connection_mode": "proxy",', '  "proxy_port": 18080,',
        '  "system_proxy_set": true,', '  "system_proxy_backup": {', '    "values": {',
        '      "AutoConfigURL": {', '        "type": 1,', '        "data": "aABpAAAA"', "      },",
        '      "ProxyEnable": {', '        "type": 4,', '        "data": "AQAAAA=="', "      }", "    },",
        '    "server": "127.0.0.1:18080",', '    "auto_detect": true,', '    "recovered": true', "  }", "}"]))
    write("prefs", "mixed-case.json", '{"Kill_Switch": true, "future_key": [1,2], "close_behavior": "tray"}')
    write("prefs", "empty.json", "{}")

    # Packets as the pumps see them: the captured DNS answers and torrent traffic.
    captures = json.loads((FIXTURES / "captures.json").read_text())
    for name, capture in sorted(captures.items()):
        write("packet_inspection", name, bytes.fromhex(capture["hex"]))

    # What local proxy clients send first: SOCKS5 requests, UDP datagram headers, HTTP heads.
    greet = bytes([5, 2, 0, 2])
    write("proxy_parsers", "socks-connect-name", greet + bytes([5, 1, 0, 3, 11]) + b"example.org" + bytes([1, 187]))
    write("proxy_parsers", "socks-connect-address", greet + bytes([5, 1, 0, 1, 198, 51, 100, 7, 0, 80]))
    write("proxy_parsers", "socks-udp-associate", bytes([5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0]))
    write("proxy_parsers", "socks-udp-datagram-name", bytes([0, 0, 0, 3, 8]) + b"dns.test" + bytes([0, 53]) + b"query")
    write("proxy_parsers", "socks-udp-datagram-address", bytes([0, 0, 0, 1, 192, 0, 2, 1, 0x1f, 0x90]) + b"hi")
    write("proxy_parsers", "http-connect", b"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n"
          b"Proxy-Authorization: Basic eDp5\r\n\r\n")
    write("proxy_parsers", "http-get-absolute", b"GET http://Example.org:8080/a/b?q=1 HTTP/1.1\r\nHost: example.org\r\n"
          b"User-Agent: t\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nProxy-Connection: close\r\n"
          b"Expect: 100-continue\r\nContent-Length: 4\r\n\r\nbody")


if __name__ == "__main__":
    main()
