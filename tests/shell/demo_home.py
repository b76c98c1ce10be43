#!/usr/bin/env python3
"""The demo's last step: the real desktop program in an X server (run under xvfb-run and
dbus-run-session), its START button pressed with the pointer, and the home screen saved once
the connection is up.

demo_home.py EXE OUT.png — the environment (XDG folders, certificates) is the caller's."""
import json, os, subprocess, sys, time

EXE, OUT = sys.argv[1], sys.argv[2]
DEADLINE = 30.0
trace = os.environ.get("OSTRELL_DEMO_TRACE") or os.path.join(os.environ["XDG_RUNTIME_DIR"], "demo-trace")
env = dict(os.environ, OSTRELL_TEST_TRACE=trace, OSTRELL_TEST_SNAPSHOTS="1", OSTRELL_APP_ID="net.ostrell.Demo",
           WEBKIT_DISABLE_COMPOSITING_MODE="1")


def lines():
    # Only whole lines: the program may be writing the last one as it is read.
    try:
        with open(trace, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return data[:data.rfind(b"\n") + 1].decode("utf-8").splitlines()


def bridge(line, direction):
    return json.loads(line[len(direction) + 1:]) if line.startswith(direction + " ") else None


def wait_for(pred, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit("demo: the desktop program ended while waiting for " + what)
        for l in lines():
            if pred(l):
                return l
        time.sleep(0.05)
    sys.exit("demo: not seen in %d s: %s" % (DEADLINE, what))


def call(method):
    return lambda l: (m := bridge(l, "page")) is not None and m.get("t") == "call" and m.get("m") == method


def status(state):
    return lambda l: ((m := bridge(l, "shell")) is not None and m.get("n") == "zr:status"
                      and (m.get("p") or {}).get("state") == state)


def xdotool(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True, timeout=DEADLINE)


proc = subprocess.Popen([EXE], env=env, stdout=subprocess.DEVNULL, stderr=open(trace + ".stderr", "w"))
try:
    wait_for(call("GetCloseBehavior"), "the page's first settings call")
    wid = None
    end = time.monotonic() + DEADLINE
    while not wid and time.monotonic() < end:
        wid = (xdotool("search", "--onlyvisible", "--name", "^ostrell$").stdout.split() or [None])[0]
        time.sleep(0.05)
    if not wid:
        sys.exit("demo: the window did not appear")
    # The round START button, as a person presses it.
    xdotool("mousemove", "--window", wid, 197, 195, "click", 1)
    wait_for(call("Connect"), "the START button's Connect call")
    wait_for(status("connected"), "the connected status")
    # The running program writes the file aside and renames it, so it appears whole.
    if os.path.exists(OUT):
        os.remove(OUT)
    subprocess.run([EXE, "--test-snapshot=" + OUT], env=env, timeout=DEADLINE, check=True)
    end = time.monotonic() + DEADLINE
    while not os.path.exists(OUT) and time.monotonic() < end:
        time.sleep(0.05)
    if not os.path.exists(OUT):
        sys.exit("demo: the screenshot was not written")
    proxy = [m for l in lines() if (m := bridge(l, "shell")) and m.get("n") == "zr:status"][-1].get("p")
    print("connected:", json.dumps(proxy, ensure_ascii=False))
finally:
    proc.terminate()
    try:
        proc.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        proc.kill()
