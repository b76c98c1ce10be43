#!/usr/bin/env python3
"""The tray of the real desktop program as a StatusNotifier host sees it (run under xvfb-run
and dbus-run-session with Debian's status-notifier-watcher): the item registers, its menu
reads back over dbusmenu, a click there reaches the page, and the page's node list comes
back as sixteen slots with check marks and flag icons."""
import json, os, subprocess, sys, time

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

import desktop_window_test as dw
from desktop_window_test import check, msg, call_of, event

DEADLINE = dw.DEADLINE
TESTNODE = sys.argv[2]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

NL = "\U0001F1F3\U0001F1F1"
ENGLAND = "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"
NAMES = [NL + " · Amsterdam", ENGLAND + " London", "\U0001F3F4\u200D\u2620\uFE0F Tortuga", "Plain"] + \
    ["\U0001F1E9\U0001F1EA Berlin %d" % i for i in range(4, 16)]


def call(dest, path, iface, method, params=None, reply=None):
    return bus.call_sync(dest, path, iface, method, params, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def prop(dest, path, iface, name):
    return call(dest, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, name)), "(v)")[0]


def until(pred, what):
    """Polls pred, bounded by the deadline; returns its first true value."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        try:
            v = pred()
        except GLib.Error:
            v = None
        if v:
            return v
        time.sleep(0.05)
    check(False, "in time: " + what)
    return None


NODES = [{"id": "n%d" % i, "name": NAMES[i], "host": "127.0.0.1", "control_port": 999, "online": True}
         for i in range(16)]


def seed_store(home):
    """A stored profile whose provider is the simulator, and proxy mode (no adapter)."""
    profile = {"id": "tok-tray@localhost:999", "server": "localhost:999", "promo_code": "tok-tray",
               "username": "tray", "nodes": NODES, "selected_node_id": "n1", "selected_node_explicit": True}
    os.makedirs(home + "/config/ZR VPN")
    with open(home + "/config/ZR VPN/profiles.db.json", "w", encoding="utf-8") as f:
        json.dump({"profiles": [profile]}, f, ensure_ascii=False)
    with open(home + "/config/ZR VPN/prefs.json", "w") as f:
        json.dump({"connection_mode": "proxy"}, f)
    accounts = {"accounts": [{"token": "tok-tray", "profile": {"username": "tray", "nodes": NODES},
                              "open": {"transport": "udp", "cipher": "chacha20-poly1305", "data_port": "node",
                                       "tunnel_ip": "10.8.0.2", "tunnel_mtu": 1400,
                                       "routing": {"version": 1, "dns_servers": ["10.8.0.1"]}}}]}
    with open(home + "/accounts.json", "w", encoding="utf-8") as f:
        json.dump(accounts, f, ensure_ascii=False)
    return subprocess.Popen([TESTNODE, "--config", home + "/accounts.json", "--tcp", "127.0.0.1:8603", "--ws", "",
                             "--udp", "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=open(home + "/testnode.err", "w"))


def layout(dest, menu):
    _, root = call(dest, menu, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return root


def click(dest, menu, item_id):
    call(dest, menu, "com.canonical.dbusmenu", "Event", GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)))


def shown(children):
    return [c for c in children if c[1].get("visible", True)]


def label(item):
    return item[1].get("label", "---" if item[1].get("type") == "separator" else "")


def tray():
    watcher = subprocess.Popen(["status-notifier-watcher"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    inst = dw.Instance("tray")
    node = None
    try:
        r = subprocess.run(["gdbus", "wait", "--session", "--timeout", str(int(DEADLINE)), "org.kde.StatusNotifierWatcher"])
        check(r.returncode == 0, "the watcher is on the bus")
        node = seed_store(inst.dir)
        until(lambda: subprocess.run(["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8603"], capture_output=True).returncode == 0,
              "the simulator listens")
        inst.start()
        entries = until(lambda: prop("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                     "org.kde.StatusNotifierWatcher", "RegisteredSNIEntries"), "the item registers")
        if not entries:
            return
        entry = entries[0]
        dest, path = (entry[0], entry[1]) if isinstance(entry, tuple) else entry.split("/", 1)
        path = path if path.startswith("/") else "/" + path
        item = "org.kde.StatusNotifierItem"
        check(prop(dest, path, item, "Title") == "Ostrell", "the tooltip at start")
        icon = prop(dest, path, item, "IconName")
        theme = prop(dest, path, item, "IconThemePath")
        check(theme.startswith(inst.dir + "/run/"), "icons in the private runtime folder: " + theme)
        icon_file = os.path.join(theme, icon + ".png")
        check(os.path.isfile(icon_file), "the icon file exists: " + icon_file)
        if os.path.isfile(icon_file):
            w, h, px = dw.read_png_bytes(open(icon_file, "rb").read())
            check((w, h) == (256, 256), "the largest image of the icon: %dx%d" % (w, h))
            check(px(128, 128) == (18, 23, 31), "not connected: the dark centre %s" % (px(128, 128),))
        menu = prop(dest, path, item, "Menu")

        # The page mirrors its profile into the tray ("auto" and sixteen nodes) and refreshes
        # it from the simulator once; the menu is read after that.
        refresh = inst.wait_for(call_of("RefreshProfile"), "the page's profile refresh")
        rid = msg(refresh, "page")["id"] if refresh else -1
        inst.wait_for(lambda l: (m := msg(l, "shell")) is not None and m.get("t") == "ret" and m.get("id") == rid
                      and m.get("ok"), "the refresh succeeds")

        def page_menu():
            menus = [msg(l, "page")["a"] for l in inst.lines() if call_of("SetTrayMenu")(l)]
            return menus[-1] if menus else [False, []]

        def node_menu():
            top = shown(layout(dest, menu)[2])
            if len(top) < 7 or len(shown(top[2][2])) != 16:
                return None
            items = page_menu()[1]
            want = [i["name"] for i in items if i["selected"]]
            have = [n[1].get("label") for n in shown(top[2][2]) if n[1].get("toggle-state") == 1]
            return top if len(items) == 17 and len(want) == 1 and have == [want[0].split(" ")[-1]] else None

        top = until(node_menu, "the node sub-menu with 16 slots, checked as the page says")
        if not top:
            print(layout(dest, menu), page_menu())
            return
        auto_name = page_menu()[1][0]["name"]
        check(page_menu()[1][0]["id"] == "auto", "automatic choice first")
        check([label(t) for t in top] == ["Подключить", "---", "Узлы", "---", "Показать", "---", "Выход"],
              "top-level labels: %s" % [label(t) for t in top])
        slots = shown(top[2][2])
        want = [auto_name, "Amsterdam", "London", "Tortuga", "Plain"] + ["Berlin %d" % i for i in range(4, 15)]
        check([label(s) for s in slots] == want, "slot labels: %s" % [label(s) for s in slots])
        check(all(s[1].get("toggle-type") == "checkmark" for s in slots), "slots are check items")
        check(len([s for s in slots if s[1].get("toggle-state") == 1]) == 1, "one check mark")
        icons = {label(s): dw.read_png_bytes(bytes(s[1]["icon-data"]))[2] for s in slots if "icon-data" in s[1]}
        check(sorted(icons) == sorted(["Amsterdam", "London", "Tortuga"] + ["Berlin %d" % i for i in range(4, 15)]),
              "flag icons where a flag is: %s" % sorted(icons))
        if "Amsterdam" in icons:
            check([icons["Amsterdam"](0, y) for y in (0, 8, 15)] == [(174, 28, 40), (255, 255, 255), (33, 70, 139)],
                  "the Dutch flag's bands")
        if "London" in icons:
            check(icons["London"](7, 0) == (207, 20, 43) and icons["London"](0, 0) == (255, 255, 255), "the GB cross")
        if "Tortuga" in icons:
            check(icons["Tortuga"](3, 3) == (38, 38, 46), "the pirate flag")
        if "Berlin 4" in icons:
            check(icons["Berlin 4"](8, 12) == (255, 206, 0), "the German gold band")

        # A click on a node: the page selects it, and the check mark follows its answer.
        # The program setting the mark is not a click: exactly one selection event.
        n_before = len(inst.lines())
        click(dest, menu, slots[3][0])
        ev = inst.wait_for(event("zr:tray-select-node"), "zr:tray-select-node")
        if ev:
            check(msg(ev, "shell")["p"] == {"nodeId": "n2"}, "the clicked node's id: " + ev)
        inst.wait_for(call_of("SelectNode"), "the page's SelectNode")

        def moved():
            s = shown(layout(dest, menu)[2])[2][2]
            return [label(x) for x in shown(s) if x[1].get("toggle-state") == 1] == ["Tortuga"]
        check(until(moved, "the check mark on the chosen node"), "the mark moved to Tortuga")
        menus = [l for l in inst.lines()[n_before:] if call_of("SetTrayMenu")(l)]
        check(len(menus) >= 1, "the page sent the new state")
        selects = [l for l in inst.lines() if event("zr:tray-select-node")(l)]
        check(len(selects) == 1, "one click, one event, whatever the program sets: %d" % len(selects))

        # "Подключить" goes to the page, which connects (proxy mode, the simulator); icon,
        # tooltip and title follow, and "Отключить" ends it again.
        click(dest, menu, top[0][0])
        inst.wait_for(event("zr:tray-toggle"), "zr:tray-toggle after the click")
        inst.wait_for(call_of("Connect"), "the page's Connect")
        proxy = inst.wait_for(lambda l: event("zr:proxy")(l) and msg(l, "shell")["p"].get("active"), "the local proxy")
        address = msg(proxy, "shell")["p"]["address"] if proxy else "?"
        title = until(lambda: (t := prop(dest, path, item, "Title")) != "Ostrell" and t, "the connected tooltip")
        check(title == "Ostrell — подключено\nПрокси: " + address, "connected tooltip on two lines: %r" % title)
        connected_icon = prop(dest, path, item, "IconName")
        check(connected_icon != icon, "the icon changes when connected")
        if os.path.isfile(os.path.join(theme, connected_icon + ".png")):
            px = dw.read_png_bytes(open(os.path.join(theme, connected_icon + ".png"), "rb").read())[2]
            check(px(128, 128) == (46, 204, 113), "connected: the green centre %s" % (px(128, 128),))
        top = until(lambda: (t := shown(layout(dest, menu)[2])) and label(t[0]) == "Отключить" and t, "«Отключить»")
        if top:
            click(dest, menu, top[0][0])
            until(lambda: prop(dest, path, item, "Title") == "Ostrell", "the tooltip after disconnecting")
            check(prop(dest, path, item, "IconName") == icon, "the icon after disconnecting")

        # A middle click on the icon and "Показать" bring the window back; "Выход" ends the program.
        call(dest, path, item, "SecondaryActivate", GLib.Variant("(ii)", (0, 0)))
        inst.wait_for(event("zr:window-shown"), "zr:window-shown after a middle click on the icon")
        n_shown = len([l for l in inst.lines() if event("zr:window-shown")(l)])
        top = shown(layout(dest, menu)[2])
        click(dest, menu, top[4][0])
        inst.wait_for(lambda l: len([x for x in inst.lines() if event("zr:window-shown")(x)]) > n_shown,
                      "zr:window-shown after «Показать»")
        click(dest, menu, top[6][0])
        try:
            check(inst.proc.wait(timeout=DEADLINE) == 0, "«Выход» ends the program with status 0")
        except subprocess.TimeoutExpired:
            check(False, "«Выход» ends the program")
    finally:
        inst.stop()
        if node:
            node.terminate()
            node.wait()
        watcher.terminate()
        watcher.wait()


if __name__ == "__main__":
    tray()
    if dw.failures:
        print("%d failure(s)" % len(dw.failures))
        sys.exit(1)
    print("ok")
