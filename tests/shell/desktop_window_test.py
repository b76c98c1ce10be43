#!/usr/bin/env python3
"""The desktop program in a real X server and session bus (run under xvfb-run and
dbus-run-session): the window renders the page, the bridge carries calls and events both
ways, a later start hands its link to the first, --startup hides only with a tray host, and
the desktop entries it writes are valid."""
import json, os, shutil, signal, struct, subprocess, sys, tempfile, time, zlib

EXE = sys.argv[1] if len(sys.argv) > 1 else None
DEADLINE = 30.0
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def read_png(path):
    return read_png_bytes(open(path, "rb").read())


def read_png_bytes(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6), (depth, ctype)
            bpp = 4 if ctype == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, rows, prev, stride = zlib.decompress(idat), [], bytearray(w * bpp), w * bpp
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], (prev[i - bpp] if i >= bpp else 0)
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    # cairo's ARGB32 comes out as RGBA bytes
    return w, h, lambda x, y: tuple(rows[y][x * bpp:x * bpp + 3])


class Instance:
    def __init__(self, name, args=(), app_id=None):
        self.dir = tempfile.mkdtemp(prefix="ostrell-desktop-" + name + "-")
        home = self.dir
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                        XDG_RUNTIME_DIR=home + "/run", XDG_CACHE_HOME=home + "/cache",
                        OSTRELL_TEST_TRACE=home + "/trace", OSTRELL_TEST_SNAPSHOTS="1",
                        OSTRELL_APP_ID="net.ostrell.Test" + name.capitalize(), GSETTINGS_BACKEND="keyfile",
                        WEBKIT_DISABLE_COMPOSITING_MODE="1")
        os.makedirs(home + "/run", mode=0o700)
        self.trace = home + "/trace"
        self.args = list(args)
        self.proc = None

    def start(self, exe=EXE):
        self.proc = subprocess.Popen([exe] + self.args, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir + "/stderr", "w"))

    def lines(self):
        # Only whole lines: the program may be writing the last one as it is read.
        try:
            with open(self.trace, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return data[:data.rfind(b"\n") + 1].decode("utf-8").splitlines()

    def wait_for(self, pred, what):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            for l in self.lines():
                if pred(l):
                    return l
            check(self.proc.poll() is None, "the first instance is still running while waiting for " + what)
            if self.proc.poll() is not None:
                return None
            time.sleep(0.05)
        check(False, "seen in time: " + what)
        return None

    def later(self, *args):
        return subprocess.run([EXE] + list(args), env=self.env, timeout=DEADLINE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                rc = self.proc.wait(timeout=DEADLINE)
                check(rc == 0, "SIGTERM (a logout) ends the program through its quit: status %d" % rc)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                check(False, "SIGTERM ends the program")
        if failures:
            sys.stdout.write(open(self.dir + "/stderr").read()[-4000:])
            sys.stdout.write("\n".join(l[:300] for l in self.lines()) + "\n")
        shutil.rmtree(self.dir, ignore_errors=True)


def msg(line, direction):
    if not line.startswith(direction + " "):
        return None
    return json.loads(line[len(direction) + 1:])


def call_of(method, min_id=0):
    def p(l):
        m = msg(l, "page")
        return bool(m) and m.get("t") == "call" and m.get("m") == method and m.get("id", 0) >= min_id
    return p


def event(name):
    return lambda l: bool(msg(l, "shell")) and msg(l, "shell").get("n") == name


def window_and_bridge():
    inst = Instance("window")
    # An autostart entry from an older place of the program: rewritten at start.
    os.makedirs(inst.dir + "/config/autostart")
    with open(inst.dir + "/config/autostart/ostrell.desktop", "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Ostrell\nExec=/old/place/ostrell --startup\n")
    inst.start()
    try:
        first = inst.wait_for(call_of("InitialState"), "the page's InitialState call")
        ret = inst.wait_for(lambda l: (m := msg(l, "shell")) is not None and m.get("t") == "ret"
                            and m.get("id") == (msg(first, "page") or {}).get("id"), "the answer to InitialState")
        check(ret is not None and msg(ret, "shell")["ok"] and msg(ret, "shell")["v"]["platform"] == "linux",
              "InitialState answered by the application: " + str(ret))
        # The page reads its settings only once InitialState's answer has reached it.
        inst.wait_for(call_of("GetCloseBehavior"), "a call the page makes after the answer")

        r = inst.later("  ZR://10.0.0.1:443/tok%2B1?src=mail")
        check(r.returncode == 0, "the second start hands over and exits 0: %d %s" % (r.returncode, r.stderr[-500:]))
        ev = inst.wait_for(event("zr:launch-link"), "zr:launch-link")
        if ev:
            check(msg(ev, "shell")["p"] == {"server": "10.0.0.1:443", "secretKey": "tok+1"}, "the link's request: " + ev)
        inst.wait_for(event("zr:window-shown"), "zr:window-shown")
        # The page got the event: it saves the link's fields as a profile.
        save = inst.wait_for(call_of("SaveProfile"), "the page's SaveProfile after the link")
        if save:
            a = msg(save, "page")["a"][0]
            check(a.get("server") == "10.0.0.1:443" and a.get("secretKey") == "tok+1", "saved fields: " + save)

        shot = inst.dir + "/home.png"
        r = inst.later("--test-snapshot=" + shot)
        check(r.returncode == 0, "the snapshot start exits 0")
        end = time.monotonic() + DEADLINE
        while not os.path.exists(shot) and time.monotonic() < end:
            time.sleep(0.05)
        if os.path.exists(shot):
            w, h, px = read_png(shot)
            check((w, h) == (396, 684), "window size %dx%d" % (w, h))
            check(px(2, h // 2) == (0x12, 0x17, 0x1F), "background colour at the left edge: %s" % (px(2, h // 2),))
            colours = {px(x, y) for x in range(0, w, 6) for y in range(0, h, 6)}
            check(len(colours) > 20, "the page is drawn (%d colours)" % len(colours))
            if os.environ.get("OSTRELL_SCREENSHOT_OUT"):
                shutil.copy(shot, os.environ["OSTRELL_SCREENSHOT_OUT"])
        else:
            check(False, "snapshot written")

        pointer_drags_and_closes(inst)

        entry = inst.dir + "/data/applications/ostrell-zr.desktop"
        auto = inst.dir + "/config/autostart/ostrell.desktop"
        for path in (entry, auto):
            v = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
            check(v.returncode == 0 and not v.stdout.strip(), "desktop-file-validate %s: %s" % (path, v.stdout))
        text = open(entry).read()
        check("MimeType=x-scheme-handler/zr;" in text and '"%s" %%u' % EXE in text, "scheme entry: " + text)
        check('"%s" --startup' % EXE in open(auto).read(), "autostart entry follows the executable")
        mime = open(inst.dir + "/config/mimeapps.list").read()
        check("x-scheme-handler/zr=ostrell-zr.desktop" in mime, "default handler: " + mime)
    finally:
        inst.stop()


def xdotool(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True, timeout=DEADLINE)


def geometry(wid):
    out = dict(l.split("=", 1) for l in xdotool("getwindowgeometry", "--shell", wid).stdout.split())
    return int(out["X"]), int(out["Y"]), int(out["WIDTH"]), int(out["HEIGHT"])


def visible_window():
    r = xdotool("search", "--onlyvisible", "--name", "^ostrell$")
    ids = r.stdout.split()
    return ids[0] if ids else None


def pointer_drags_and_closes(inst):
    """What a person does with the mouse: drag the title bar, then press the page's close button."""
    wid = visible_window()
    check(wid is not None, "the window is on screen")
    if not wid:
        return
    x0, y0, w, h = geometry(wid)
    check((w, h) == (396, 684), "window geometry %dx%d" % (w, h))
    xdotool("mousemove", "--window", wid, 150, 16, "mousedown", 1)
    inst.wait_for(call_of("ShellStartDrag"), "the drag area's call")
    moved, end = False, time.monotonic() + DEADLINE
    while not moved and time.monotonic() < end:
        xdotool("mousemove_relative", "--", 10, 7)
        time.sleep(0.05)
        x, y, _, _ = geometry(wid)
        moved = (x, y) != (x0, y0)
    xdotool("mouseup", 1)
    check(moved, "dragging the title bar moves the window")

    # The close button follows the close behaviour; the default hides the window.
    bx, by = geometry(wid)[:2]
    xdotool("mousemove", "--window", wid, 378, 14, "click", 1)
    inst.wait_for(call_of("ShellQuit"), "the close button's call")
    inst.wait_for(lambda l: l == "window hidden", "the window hides on close")
    end = time.monotonic() + DEADLINE
    while visible_window() and time.monotonic() < end:
        time.sleep(0.05)
    check(visible_window() is None and inst.proc.poll() is None, "hidden, and the program still runs")
    check(inst.later().returncode == 0, "a plain second start exits 0")
    end = time.monotonic() + DEADLINE
    while not visible_window() and time.monotonic() < end:
        time.sleep(0.05)
    check(visible_window() is not None, "a second start shows the hidden window")


def returned(call_id):
    return lambda l: (m := msg(l, "shell")) is not None and m.get("t") == "ret" and m.get("id") == call_id


def dialog_window(title):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        ids = xdotool("search", "--onlyvisible", "--name", "^%s$" % title).stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.05)
    return None


def file_dialog():
    """The split tunnel's program picker: the dialog appears over the window, a person types a
    path and accepts, or presses Escape; the bound call answers with the choice."""
    inst = Instance("dialog")
    inst.env["OSTRELL_TEST_CALLS"] = "1"
    program = inst.dir + "/bin/My Tool"
    os.makedirs(os.path.dirname(program))
    with open(program, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(program, 0o755)
    inst.start()
    try:
        inst.wait_for(call_of("InitialState"), "the page's first call")
        title = "Выберите программу"
        for call_id, keys, want in ((900001, ["ctrl+l", None], {"name": "My Tool", "path": program}),
                                    (900002, [], {"name": "", "path": ""})):
            call = {"t": "call", "id": call_id, "m": "PickSplitApp", "a": [title, "Программы"]}
            check(inst.later("--test-call=" + json.dumps(call)).returncode == 0, "the call's start exits 0")
            wid = dialog_window(title)
            check(wid is not None, "the dialog titled %s is on screen" % title)
            if not wid:
                continue
            check(not any(returned(call_id)(l) for l in inst.lines()), "the call waits for the user")
            xdotool("windowfocus", "--sync", wid)
            check(xdotool("getwindowfocus").stdout.strip() == wid, "the dialog takes the keyboard")
            # Typed into the focused window as a keyboard does (GTK ignores sent events).
            for k in keys:
                if k is None:
                    xdotool("type", "--delay", "5", program)
                else:
                    xdotool("key", k)
            # The typed path counts once the entry has read its folder; until then Return is
            # not taken, so it is pressed again while the dialog stays.
            last = "Return" if keys else "Escape"
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end and not any(returned(call_id)(l) for l in inst.lines()):
                if xdotool("getwindowfocus").stdout.strip() == wid:
                    xdotool("key", last)
                time.sleep(0.1)
            ret = inst.wait_for(returned(call_id), "the answer to PickSplitApp")
            if ret:
                m = msg(ret, "shell")
                got = {k: m.get("v", {}).get(k) for k in ("name", "path")}
                check(m.get("ok") and got == want, "PickSplitApp answered %s, not %s" % (got, want))
            end = time.monotonic() + DEADLINE
            while xdotool("search", "--onlyvisible", "--name", "^%s$" % title).stdout.split() and time.monotonic() < end:
                time.sleep(0.05)
        # Quitting with the dialog open answers the waiting call, so the program can end.
        call = {"t": "call", "id": 900003, "m": "PickSplitApp", "a": [title, "Программы"]}
        inst.later("--test-call=" + json.dumps(call))
        check(dialog_window(title) is not None, "the third dialog is on screen")
        inst.proc.send_signal(signal.SIGTERM)
        try:
            check(inst.proc.wait(timeout=DEADLINE) == 0, "the program ends with the dialog open")
        except subprocess.TimeoutExpired:
            check(False, "the program ends with the dialog open")
        ret = [msg(l, "shell") for l in inst.lines() if returned(900003)(l)]
        check(len(ret) == 1 and ret[0]["v"]["path"] == "", "the open dialog's call answered empty: %s" % ret)
    finally:
        inst.stop()


def moved_executable():
    """The program moved (or updated in another place) and started once: the autostart and the
    scheme entries follow it."""
    inst = Instance("moved")
    moved = inst.dir + "/new place/ostrell"
    os.makedirs(os.path.dirname(moved))
    try:
        os.link(EXE, moved)
    except OSError:
        shutil.copy2(EXE, moved)
    old = '[Desktop Entry]\nType=Application\nName=Ostrell\nExec="%s" %s\n'
    os.makedirs(inst.dir + "/config/autostart")
    os.makedirs(inst.dir + "/data/applications")
    with open(inst.dir + "/config/autostart/ostrell.desktop", "w") as f:
        f.write(old % (EXE, "--startup"))
    with open(inst.dir + "/data/applications/ostrell-zr.desktop", "w") as f:
        f.write(old % (EXE, "%u") + "MimeType=x-scheme-handler/zr;\n")
    inst.start(moved)
    try:
        # The start-up hook has written both before the page's first call.
        inst.wait_for(call_of("InitialState"), "the page's first call")
        auto = open(inst.dir + "/config/autostart/ostrell.desktop").read()
        scheme = open(inst.dir + "/data/applications/ostrell-zr.desktop").read()
        check('Exec="%s" --startup' % moved in auto, "the autostart entry follows the moved program: " + auto)
        check('Exec="%s" %%u' % moved in scheme, "the scheme entry follows the moved program: " + scheme)
    finally:
        inst.stop()


def startup_hidden(with_watcher):
    inst = Instance("hidden" if with_watcher else "shown", ["--STARTUP "])
    watcher = None
    try:
        if with_watcher:
            watcher = subprocess.Popen(["status-notifier-watcher"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end:
                r = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                                    "-m", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"],
                                   capture_output=True, text=True)
                if "true" in r.stdout:
                    break
                time.sleep(0.05)
        inst.start()
        # The start-up hook, where the window hides, has run before the page's first call.
        inst.wait_for(call_of("InitialState"), "the page's first call")
        hidden = any(l == "window hidden" for l in inst.lines())
        check(hidden == with_watcher, "--STARTUP hides the window exactly when a tray host runs (watcher=%s)" % with_watcher)
    finally:
        inst.stop()
        if watcher:
            watcher.terminate()
            watcher.wait()


if __name__ == "__main__":
    window_and_bridge()
    file_dialog()
    moved_executable()
    startup_hidden(False)
    startup_hidden(True)
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")
