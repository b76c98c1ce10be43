#!/usr/bin/env python3
"""A raw client of the service socket for the tests, run under any uid (setpriv).

    raw_client.py SOCKET send LINE...      each LINE on a connection of its own; prints
                                           "REPLY <first line>", "REPLY-EOF" or "ERROR <text>"
    raw_client.py SOCKET idle N            N connections that send nothing; "IDLE <opened>"
    raw_client.py SOCKET flood N BYTES     N connections each sending BYTES bytes and no line
                                           feed; "FLOOD <connections that sent it all>"
    raw_client.py SOCKET noread LINE       sends LINE and never reads; "SENT"

The last three then wait until the process is ended. In a LINE, "<<N>>" stands for N
letters "x" (a command line cannot carry an argument of 600 kB).
"""

import re
import resource
import socket
import sys
import time


def connect(path, timeout=5.0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    return s


def first_line(s):
    buf = b""
    while b"\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            return None
        buf += chunk
    return buf.split(b"\n", 1)[0].decode("utf-8", "replace")


def expand(line):
    return re.sub(r"<<(\d+)>>", lambda m: "x" * int(m.group(1)), line)


def main():
    path, mode = sys.argv[1], sys.argv[2]
    args = [expand(a) for a in sys.argv[3:]]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    if mode == "send":
        for line in args:
            try:
                s = connect(path, 30.0)
                s.sendall(line.encode() + b"\n")
                reply = first_line(s)
                print("REPLY-EOF" if reply is None else "REPLY " + reply, flush=True)
                s.close()
            except OSError as e:
                print("ERROR " + str(e), flush=True)
        return
    if mode == "idle":
        for _ in range(int(args[0])):
            try:
                held.append(connect(path, 1.0))
            except OSError:
                pass
        print("IDLE %d" % len(held), flush=True)
    elif mode == "flood":
        n, size = int(args[0]), int(args[1])
        data = b"a" * size
        sent = 0
        for _ in range(n):
            try:
                s = connect(path, 1.0)
                s.settimeout(2.0)
                s.sendall(data)
                sent += 1
                held.append(s)
            except OSError:
                pass
        print("FLOOD %d" % sent, flush=True)
    elif mode == "noread":
        s = connect(path)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(args[0].encode() + b"\n")
        held.append(s)
        print("SENT", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
