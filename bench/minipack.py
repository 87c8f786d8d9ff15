#!/usr/bin/env python3
"""A small stand-in for `torvel-onefile pack`, used by the benchmark only when
the packing tool is not built. It writes the same layout:

  launcher stub | "OFH" | one zstd frame | u64 LE (3 + frame length)

where the frame decodes to records `name\\0 flags (target\\0 | u64 LE size,
content)` ended by one zero byte, the program entry first.

Usage: minipack.py STUB OUT ENTRY DIR [LEVEL] [--long]
The frame is made by the zstd command line tool with --check; its window
stays at most 2^27 (levels up to 19 use at most 2^23; --long=27 exactly 2^27).
"""
import os
import shutil
import stat
import struct
import subprocess
import sys

FLAG_EXECUTABLE = 1
FLAG_LINK = 2


def records(top, entry):
    names = []
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files + [d for d in dirs if os.path.islink(os.path.join(root, d))]):
            names.append(os.path.relpath(os.path.join(root, name), top))
    names.remove(entry)
    return [entry] + names


def write_stream(top, names, out):
    for name in names:
        path = os.path.join(top, name)
        st = os.lstat(path)
        out.write(name.encode() + b"\0")
        if stat.S_ISLNK(st.st_mode):
            out.write(bytes([FLAG_LINK]) + os.readlink(path).encode() + b"\0")
            continue
        flags = FLAG_EXECUTABLE if st.st_mode & 0o111 else 0
        out.write(bytes([flags]) + struct.pack("<Q", st.st_size))
        with open(path, "rb") as f:
            shutil.copyfileobj(f, out, 1 << 20)
    out.write(b"\0")


def main():
    args = [a for a in sys.argv[1:] if a != "--long"]
    long_mode = "--long" in sys.argv[1:]
    if len(args) not in (4, 5):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    stub, out_path, entry, top = args[:4]
    level = args[4] if len(args) == 5 else "19"
    frame_path = out_path + ".frame"
    cmd = ["zstd", "-q", "-f", f"-{level}", "--check", "-T0", "-o", frame_path]
    if long_mode:
        cmd.insert(1, "--long=27")
    with subprocess.Popen(cmd, stdin=subprocess.PIPE) as z:
        write_stream(top, records(top, entry), z.stdin)
        z.stdin.close()
        if z.wait() != 0:
            sys.exit(1)
    frame_length = os.path.getsize(frame_path)
    with open(out_path, "wb") as out:
        with open(stub, "rb") as f:
            out.write(f.read())
        out.write(b"OFH")
        with open(frame_path, "rb") as f:
            shutil.copyfileobj(f, out, 1 << 20)
        out.write(struct.pack("<Q", 3 + frame_length))
    os.unlink(frame_path)
    os.chmod(out_path, 0o755)


if __name__ == "__main__":
    main()
