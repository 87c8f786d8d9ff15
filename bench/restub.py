#!/usr/bin/env python3
"""Puts another launcher stub in front of a packed file's attached data, so
that a launcher change can be measured on the same frames without packing
again (packing at level 19 takes minutes; the attached data does not depend
on the stub).

Usage: restub.py STUB PACKED OUT
"""
import os
import sys


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    stub, packed, out = sys.argv[1:]
    with open(packed, "rb") as f:
        f.seek(-8, os.SEEK_END)
        length = int.from_bytes(f.read(8), "little")
        size = f.seek(0, os.SEEK_END)
        if length > size - 8:
            sys.exit(f"restub: {packed}: no attached data")
        f.seek(size - 8 - length)
        with open(out + ".tmp", "wb") as o:
            with open(stub, "rb") as s:
                o.write(s.read())
            o.write(f.read())
    os.chmod(out + ".tmp", 0o755)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
