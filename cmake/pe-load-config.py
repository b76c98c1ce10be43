#!/usr/bin/env python3
"""Points a PE32+ image's load-configuration directory at the structure marked
"OSTRELL-LOADCFG" (src/common/load_config_windows.cpp), which GNU ld leaves unreferenced.
An image without the marker, or with a load configuration already, is left as it is.

    pe-load-config.py <image.exe>
"""
import struct
import sys

MARKER = b"OSTRELL-LOADCFG\0"
LOAD_CONFIG = 10


def main(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            sys.exit(f"{path}: not a PE image")
        sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
        opt = pe + 24
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            sys.exit(f"{path}: not PE32+")
        entry = opt + 112 + LOAD_CONFIG * 8
        if struct.unpack_from("<II", data, entry) != (0, 0):
            return
        at = data.find(MARKER)
        if at < 0:
            return
        table = opt + opt_size
        for i in range(sections):
            _, vaddr, raw_size, raw = struct.unpack_from("<IIII", data, table + i * 40 + 8)
            if raw <= at < raw + raw_size:
                rva = vaddr + (at - raw) + len(MARKER)
                size = struct.unpack_from("<I", data, at + len(MARKER))[0]
                struct.pack_into("<II", data, entry, rva, size)
                f.seek(0)
                f.write(data)
                return
        sys.exit(f"{path}: the marker lies in no section")


if __name__ == "__main__":
    main(sys.argv[1])
