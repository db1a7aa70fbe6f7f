#!/usr/bin/env python3
"""Writes COUNT small RGB PNGs in nested folders below ROOT, BROKEN files that are not images,
and ROOT/list.txt naming them all relative to ROOT, one a line.

    make-images.py ROOT COUNT BROKEN [WIDTH HEIGHT]
"""
import os
import struct
import sys
import zlib


def png(path, w, h, seed):
    rows = b"".join(
        b"\0" + bytes(v for x in range(w) for v in ((x * 7 + y * 13 + seed) % 256, (seed * 31 + x) % 256,
                                                     (y * 5 + seed) % 256))
        for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def main(root, count, broken, width=24, height=16):
    names = []
    for i in range(count):
        name = f"set{i % 4}/part{i % 7}/img{i:03d}.png"
        png(os.path.join(root, name), width + i % 9, height + i % 5, i)
        names.append(name)
    for i in range(broken):
        name = f"set{i}/broken{i}.png"
        os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"not an image " * (i + 1))
        names.append(name)
    with open(os.path.join(root, "list.txt"), "w") as f:
        f.write("\n".join(names) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:]))
