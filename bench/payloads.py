#!/usr/bin/env python3
"""Builds the benchmark's payload trees from what is on this machine.

Usage: payloads.py WORKDIR NAME...   (NAME: tiny, python, bigfile)

Each tree lands in WORKDIR/trees/NAME with a program entry (named "entry")
that exits at once. A tree is rebuilt only when its stamp (the sources it was
made from) changed. Prints nothing but errors; exits 1 when a payload cannot
be made here.

- tiny: a copy of /bin/true as the entry, alone.
- python: a relocatable CPython 3.11 (interpreter, libpython shared library,
  the whole standard library with its tests, lib-dynload, and one .pyc per
  module), with a #!/bin/sh entry that finds the tree from $0 and runs
  `python3.11 -c pass`. The .pyc files are compiled with the unchecked-hash
  invalidation mode: the packed format keeps no modification times, and a
  timestamp-checked .pyc would be stale after unpacking, so every launch would
  recompile the modules it imports and measure the compiler, not the launcher.
- bigfile: the node binary with a #!/bin/sh entry that runs `node -e 0`.

Every entry script exits at once without running anything when
TORVEL_BENCH_NOOP is set: the peak resident size of the launcher alone is
measured that way (GNU time reports the largest process of the tree). The
script entries copy the tree they were unpacked into to $TORVEL_BENCH_COPY
when it is set, and do nothing else.
"""
import glob
import hashlib
import os
import shutil
import subprocess
import sys

NOOP = '[ -n "${TORVEL_BENCH_NOOP:-}" ] && exit 0\n'
# The tree as the launcher unpacked it, copied for bench.py's check.
COPY = '[ -n "${TORVEL_BENCH_COPY:-}" ] && exec cp -a "$d/." "$TORVEL_BENCH_COPY"\n'


def fail(message):
    print(f"payloads: {message}", file=sys.stderr)
    sys.exit(1)


def stamp_of(parts):
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()


def file_stamp(path):
    st = os.stat(path)
    return f"{path}:{st.st_size}:{int(st.st_mtime)}"


def write_entry(tree, text):
    path = os.path.join(tree, "entry")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def find_python():
    """A CPython 3.11 with a full standard library (tests included) that runs
    from a copied tree. Debian's /usr/bin/python3.11 ships its tests in a
    separate package (libpython3.11-testsuite) and is linked statically, so
    pyenv's build is preferred when present."""
    candidates = sorted(glob.glob("/root/.pyenv/versions/3.11.*"), reverse=True)
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.11.*")), reverse=True)
    for prefix in candidates:
        lib = os.path.join(prefix, "lib", "python3.11")
        if os.path.isfile(os.path.join(prefix, "bin", "python3.11")) and os.path.isdir(
            os.path.join(lib, "test")
        ):
            return prefix
    if os.path.isfile("/usr/bin/python3.11") and os.path.isfile("/usr/lib/python3.11/test/test_grammar.py"):
        return "/usr"
    return None


def build_tiny(tree):
    os.makedirs(tree)
    shutil.copy2("/bin/true", os.path.join(tree, "entry"))


PYTHON_ENTRY = """#!/bin/sh
# The launcher runs this script by its unpacked path, which the kernel passes
# as $0; makeself runs it as ./entry from the unpacked directory.
d=${0%/*}
""" + NOOP + COPY + """PYTHONHOME=$d PYTHONDONTWRITEBYTECODE=1 LD_LIBRARY_PATH=$d/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \\
    exec "$d/bin/python3.11" -c pass
"""


def skip_stdlib(rel):
    top = rel.split(os.sep, 1)[0]
    if top == "site-packages":  # third-party packages: not part of the stdlib
        return True
    if top.startswith("config-") and rel.endswith(".a"):  # the static library: a build input
        return True
    return "__pycache__" in rel.split(os.sep)  # compiled anew below


def build_python(tree, prefix):
    os.makedirs(os.path.join(tree, "bin"))
    os.makedirs(os.path.join(tree, "lib"))
    shutil.copy2(os.path.join(prefix, "bin", "python3.11"), os.path.join(tree, "bin", "python3.11"))
    libdir = os.path.join(prefix, "lib")
    for name in sorted(os.listdir(libdir)):
        path = os.path.join(libdir, name)
        if name.startswith("libpython3"):
            dest = os.path.join(tree, "lib", name)
            if os.path.islink(path):
                os.symlink(os.readlink(path), dest)
            else:
                shutil.copy2(path, dest)
    src = os.path.join(libdir, "python3.11")
    dst = os.path.join(tree, "lib", "python3.11")
    for root, dirs, files in os.walk(src):
        rel_root = os.path.relpath(root, src)
        dirs[:] = sorted(d for d in dirs if not skip_stdlib(os.path.normpath(os.path.join(rel_root, d))))
        os.makedirs(os.path.join(dst, rel_root), exist_ok=True)
        # os.walk lists a symbolic link to a directory among the directories
        # and does not enter it: it is copied as a link, like any other.
        links = [d for d in dirs if os.path.islink(os.path.join(root, d))]
        for name in sorted(files + links):
            rel = os.path.normpath(os.path.join(rel_root, name))
            if skip_stdlib(rel):
                continue
            s = os.path.join(root, name)
            d = os.path.join(dst, rel)
            if os.path.islink(s):
                os.symlink(os.readlink(s), d)
            else:
                shutil.copy2(s, d)
    python = os.path.join(tree, "bin", "python3.11")
    env = dict(os.environ, PYTHONHOME=tree, LD_LIBRARY_PATH=os.path.join(tree, "lib"))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    # Some test files are deliberately invalid: compileall reports them and
    # exits 1, which is expected; that the entry runs is checked below.
    subprocess.run(
        [python, "-m", "compileall", "-q", "-q", "-j", "0", "--invalidation-mode", "unchecked-hash", dst],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    write_entry(tree, PYTHON_ENTRY)


NODE_ENTRY = """#!/bin/sh
d=${0%/*}
""" + NOOP + COPY + """exec "$d/node" -e 0
"""


def build_bigfile(tree, node):
    os.makedirs(tree)
    shutil.copy2(node, os.path.join(tree, "node"))
    write_entry(tree, NODE_ENTRY)


def check_relocated(tree, name):
    """The tree must run from its own place and not lean on its source: the
    python entry must report the copied prefix."""
    entry = os.path.join(tree, "entry")
    r = subprocess.run([entry], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        fail(f"{name}: {entry} exited {r.returncode}: {r.stderr.decode(errors='replace')[-500:]}")
    if name == "python":
        env = dict(os.environ, PYTHONHOME=tree, LD_LIBRARY_PATH=os.path.join(tree, "lib"))
        code = ("import sys, os; maps = open('/proc/self/maps').read();"
                "lib = [l.split()[-1] for l in maps.splitlines() if 'libpython3.11' in l];"
                "print(sys.prefix); print(lib[0] if lib else '')")
        r = subprocess.run([os.path.join(tree, "bin", "python3.11"), "-c", code], env=env,
                           stdout=subprocess.PIPE, check=True)
        prefix, lib = r.stdout.decode().splitlines()[:2]
        if os.path.realpath(prefix) != os.path.realpath(tree) or not lib.startswith(os.path.realpath(tree)):
            fail(f"python: tree does not run relocated (prefix {prefix}, libpython {lib})")


def main():
    if len(sys.argv) < 3:
        fail("usage: payloads.py WORKDIR NAME...")
    work = sys.argv[1]
    for name in sys.argv[2:]:
        tree = os.path.join(work, "trees", name)
        if name == "tiny":
            parts = ["tiny-1", file_stamp("/bin/true")]
            build = lambda: build_tiny(tree)
        elif name == "python":
            prefix = find_python()
            if prefix is None:
                fail("python: no CPython 3.11 with its test suite found (pyenv 3.11.* or /usr/bin/python3.11)")
            parts = ["python-2", prefix, file_stamp(os.path.join(prefix, "bin", "python3.11")), PYTHON_ENTRY]
            build = lambda: build_python(tree, prefix)
        elif name == "bigfile":
            node = shutil.which("node")
            if node is None:
                fail("bigfile: node not found")
            node = os.path.realpath(node)
            parts = ["bigfile-1", file_stamp(node), NODE_ENTRY]
            build = lambda: build_bigfile(tree, node)
        else:
            fail(f"unknown payload {name} (tiny, python, bigfile)")
        stamp = stamp_of(parts)
        stamp_file = tree + ".stamp"
        if os.path.isdir(tree) and os.path.isfile(stamp_file) and open(stamp_file).read() == stamp:
            continue
        if os.path.lexists(tree):
            shutil.rmtree(tree)
        if os.path.exists(stamp_file):
            os.unlink(stamp_file)
        os.makedirs(os.path.dirname(tree), exist_ok=True)
        build()
        check_relocated(tree, name)
        with open(stamp_file, "w") as f:
            f.write(stamp)


if __name__ == "__main__":
    main()
