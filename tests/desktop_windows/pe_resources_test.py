#!/usr/bin/env python3
"""The manifest and the version resource of the desktop program's images, read straight from
the PE files (resource section, RT_MANIFEST 1 and RT_VERSION 1)."""
import struct, sys

RT_VERSION, RT_MANIFEST = 16, 24
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def resources(data):
    """{(type, id): bytes} of the first language of each entry."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE image"
    nsect, optsize = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    assert struct.unpack_from("<H", data, opt)[0] == 0x20B, "not PE32+"
    rsrc_rva, rsrc_size = struct.unpack_from("<II", data, opt + 112 + 2 * 8)
    sections = []
    for i in range(nsect):
        s = opt + optsize + 40 * i
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
        sections.append((va, max(vsize, rawsize), raw))

    def off(rva):
        for va, size, raw in sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("rva %x outside the sections" % rva)

    base = off(rsrc_rva)

    def entries(at):
        named, ids = struct.unpack_from("<HH", data, base + at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            yield name, target

    out = {}
    for rtype, t in entries(0):
        for rid, n in entries(t & 0x7FFFFFFF):
            lang = next(entries(n & 0x7FFFFFFF))[1]
            rva, size = struct.unpack_from("<II", data, base + lang)
            out[(rtype, rid)] = data[off(rva):off(rva) + size]
    return out


def fixed_version(blob):
    at = blob.find(struct.pack("<I", 0xFEEF04BD))
    assert at >= 0, "no VS_FIXEDFILEINFO"
    ms, ls = struct.unpack_from("<II", blob, at + 8)
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


version = sys.argv[1]  # "0.9.19 (919)"
want = tuple(int(x) for x in version.replace(" (", ".").rstrip(")").split("."))
for image in sys.argv[2:]:
    res = resources(open(image, "rb").read())
    manifest = res.get((RT_MANIFEST, 1), b"").decode("utf-8")
    check(manifest.startswith("<?xml"), "%s: a manifest as resource 1" % image)
    for part in ('<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>',
                 '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>',
                 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
                 'publicKeyToken="6595b64144ccf1df"',
                 '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>',
                 '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>',
                 'version="%d.%d.%d.%d"' % want):
        check(part in manifest, "%s: the manifest holds %s" % (image, part))
    ver = res.get((RT_VERSION, 1))
    check(ver is not None, "%s: a version resource" % image)
    if ver:
        check(fixed_version(ver) == want, "%s: file version %s" % (image, fixed_version(ver)))
        check(version.encode("utf-16-le") in ver, "%s: ProductVersion %s" % (image, version))
if failures:
    sys.exit(1)
print("ok")
