#!/usr/bin/env python3
"""The launch benchmark: ours against makeself and a tar pipeline, and the
level/window table. Called by bench/run.sh; writes bench/results.md.

Method
- Every column is one command without a shell (hyperfine -N); the pipelines
  are script files run the same way.
- Rounds: each round runs every column of a payload once after the other (A B
  C ... A B C ...), each as its own hyperfine call with a few runs, so slow
  drifts of the machine hit all columns alike. A round's figure for a column
  is the median of its runs in that round; ratios are taken round by round and
  their median is reported.
- Page cache warm: every command runs once before the first round, and must
  exit 0.
- Each column runs with TMPDIR set to a private, empty folder, checked to be
  empty again after every call; anything left behind is reported in the table
  and removed.
- Peak RSS comes from GNU time (%M), whose figure is that of the largest
  process in the tree; the launcher alone is measured with the entry told to
  exit before running anything (TORVEL_BENCH_NOOP=1).
- Private memory of the launcher: its anonymous resident memory (RssAnon in
  /proc/PID/status: heap, decoder window, chunks, stacks; not the page cache
  of its own file that the mapping shows), sampled as fast as Python can read
  it while the launcher runs with TORVEL_BENCH_NOOP=1; the largest sample.
- Before timing, the tree that the launcher unpacks (copied out by the entry,
  TORVEL_BENCH_COPY) is compared with the payload tree: names, kinds, link
  targets, contents, and the modes the launcher gives.
"""
import argparse
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PIPE_SCRIPT = """#!/bin/sh
# The hand-written pipeline: unpack a .tar.zst into a fresh directory, run the
# entry, remove the directory, end as the entry ended.
d=$(mktemp -d) || exit 1
tar -I zstd -xf "$1" -C "$d"
"$d"/entry
s=$?
rm -rf "$d"
exit $s
"""

CREATE_SCRIPT = """#!/bin/sh
# Limit: file creation and removal only, from an uncompressed tar.
d=$(mktemp -d) || exit 1
tar -xf "$1" -C "$d"
s=$?
rm -rf "$d"
exit $s
"""

DEFAULT_LEVEL = 19  # the packing tool's default; read from `pack --help` when it is built
LEVELS = [1, 3, 6, 9, 12, 15, 19]
LONG_LEVELS = [3, 19]


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def sha_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def tool_version(argv):
    try:
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return r.stdout.decode(errors="replace").strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


class Artifacts:
    """Builds each packed file once per key (sources + tools + options) and
    keeps it in WORK/art between runs."""

    def __init__(self, work, build):
        self.work = work
        self.build = build
        self.onefile = os.path.join(build, "torvel-onefile")
        self.stub = os.path.join(build, "torvel-launcher")
        self.have_tool = os.access(self.onefile, os.X_OK)
        # The attached data of our files depends on the packer, not on the
        # launcher stub in front of it. A file is packed again only when the
        # packer's output changed, which a probe tells: a small tree packed
        # at the defaults and at level 1 with --long, hashed without the
        # stub. Otherwise the current stub is put in front of the kept data
        # (restub.py), which gives the bytes a new pack would.
        self.stub_sha = sha_file(self.stub)
        if self.have_tool:
            identity = self._probe_packer(work)
        else:
            identity = sha_file(os.path.join(HERE, "minipack.py")) + tool_version(["zstd", "--version"])
        self.ours_key = identity
        self.pack_seconds = {}
        global DEFAULT_LEVEL
        if self.have_tool:
            help_text = subprocess.run([self.onefile, "pack", "--help"], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT).stdout.decode(errors="replace")
            m = re.search(r"--level\s+INT=(\d+)", help_text)
            if m:
                DEFAULT_LEVEL = int(m.group(1))

    def _probe_packer(self, work):
        probe = os.path.join(work, "probe")
        if os.path.exists(probe):
            shutil.rmtree(probe)
        os.makedirs(os.path.join(probe, "tree", "sub"))
        with open(os.path.join(probe, "tree", "entry"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(probe, "tree", "entry"), 0o755)
        with open(os.path.join(probe, "tree", "sub", "data"), "wb") as f:
            f.write(b"".join(b"%08d probe line\n" % i for i in range(20000)))
        os.symlink("data", os.path.join(probe, "tree", "sub", "link"))
        h = hashlib.sha256()
        for extra in ([], ["-l", "1", "--long"]):
            out = os.path.join(probe, "probe.bin")
            subprocess.run([self.onefile, "pack", "-q", "-o", out, "-e", "entry"] + extra +
                           [os.path.join(probe, "tree")], check=True)
            with open(out, "rb") as f:
                f.seek(-8, os.SEEK_END)
                length = int.from_bytes(f.read(8), "little")
                f.seek(-8 - length, os.SEEK_END)
                h.update(f.read())
        shutil.rmtree(probe)
        return "probe:" + h.hexdigest()

    def tree(self, payload):
        return os.path.join(self.work, "trees", payload)

    def tree_stamp(self, payload):
        with open(self.tree(payload) + ".stamp") as f:
            return f.read()

    def _cached(self, path, key, make):
        keyfile = path + ".key"
        if os.path.exists(path) and os.path.exists(keyfile):
            with open(keyfile) as f:
                saved = json.load(f)
            if saved.get("key") == key:
                return saved.get("seconds")
        for p in (path, keyfile, path + ".stub"):
            if os.path.exists(p):
                os.unlink(p)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        log(f"making {os.path.relpath(path, self.work)}")
        start = time.monotonic()
        make(path)
        seconds = time.monotonic() - start
        with open(keyfile, "w") as f:
            json.dump({"key": key, "seconds": seconds}, f)
        return seconds

    def art(self, payload, name):
        return os.path.join(self.work, "art", payload, name)

    def ours(self, payload, level=None, long_mode=False):
        """level None: the tool's defaults. The default level without --long
        is the same file as the defaults: it is made once."""
        if level == DEFAULT_LEVEL and not long_mode:
            path = self.ours(payload)
            self.pack_seconds[(payload, f"l{level}")] = self.pack_seconds[(payload, "default")]
            return path
        tag = "default" if level is None else f"l{level}" + ("-long" if long_mode else "")
        path = self.art(payload, f"ours-{tag}.bin")
        tree = self.tree(payload)

        def make(out):
            if self.have_tool:
                cmd = [self.onefile, "pack", "-q", "-o", out, "-e", "entry"]
                if level is not None:
                    cmd += ["-l", str(level)]
                if long_mode:
                    cmd.append("--long")
                cmd.append(tree)
            else:
                cmd = [sys.executable, os.path.join(HERE, "minipack.py"), self.stub, out, "entry", tree,
                       str(level or DEFAULT_LEVEL)] + (["--long"] if long_mode else [])
            subprocess.run(cmd, check=True)

        key = "|".join([self.ours_key, self.tree_stamp(payload), tag])
        self.pack_seconds[(payload, tag)] = self._cached(path, key, make)
        self._restub(path)
        return path

    def ours_cached(self, payload):
        """Packed with --cache at the tool's defaults, behind the cached stub.
        Made again when the tool, the cached stub or the tree changed."""
        path = self.art(payload, "ours-cached.bin")
        stub = os.path.join(self.build, "torvel-launcher-cached")

        def make(out):
            subprocess.run([self.onefile, "pack", "-q", "--cache", "--name", f"bench-{payload}", "-o", out,
                            "-e", "entry", self.tree(payload)], check=True)

        key = "|".join([self.ours_key, sha_file(stub), self.tree_stamp(payload), "cached"])
        self.pack_seconds[(payload, "cached")] = self._cached(path, key, make)
        return path

    def _restub(self, path):
        stubfile = path + ".stub"
        if os.path.exists(stubfile) and open(stubfile).read() == self.stub_sha:
            return
        subprocess.run([sys.executable, os.path.join(HERE, "restub.py"), self.stub, path, path], check=True)
        with open(stubfile, "w") as f:
            f.write(self.stub_sha)

    def makeself(self, payload, zstd):
        path = self.art(payload, "makeself-zstd.run" if zstd else "makeself-gzip.run")
        tree = self.tree(payload)

        def make(out):
            # makeself runs its startup command from the unpacked directory;
            # "$PWD/entry" (expanded there, by makeself's eval) gives the entry
            # an absolute $0 as the other columns do: CPython mishandles the
            # relative PYTHONHOME that ./entry would lead to.
            cmd = ["makeself", "--nox11", "--quiet"] + (["--zstd"] if zstd else []) + [
                tree, out, f"bench {payload}", "\\$PWD/entry"]
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)

        key = "|".join([tool_version(["makeself", "--version"]), self.tree_stamp(payload), str(zstd), "abs-entry-2"])
        self._cached(path, key, make)
        return path

    def tar(self, payload):
        path = self.art(payload, "app.tar")
        key = "|".join([tool_version(["tar", "--version"]), self.tree_stamp(payload)])
        self._cached(path, key, lambda out: subprocess.run(
            ["tar", "-C", self.tree(payload), "-cf", out, "."], check=True))
        return path

    def tar_zst(self, payload, level):
        source = self.tar(payload)
        path = self.art(payload, f"app{level}.tar.zst")
        key = "|".join([tool_version(["zstd", "--version"]), self.tree_stamp(payload), str(level)])
        self._cached(path, key, lambda out: subprocess.run(
            ["zstd", "-q", "-f", f"-{level}", "-T0", source, "-o", out], check=True))
        return path

    def script(self, name, text):
        path = os.path.join(self.work, name)
        if not os.path.exists(path) or open(path).read() != text:
            with open(path, "w") as f:
                f.write(text)
        os.chmod(path, 0o755)
        return path


class Column:
    def __init__(self, name, argv, size, meaning, env=None, prepare=None):
        self.name = name
        self.argv = argv
        self.size = size
        self.meaning = meaning
        self.env = env or {}
        self.prepare = prepare  # argv run before every call, untimed
        self.round_medians = []
        self.times = []
        self.cpu = []  # (user + system) per call, mean of its runs
        self.leaks = 0
        self.failures = 0
        self.rss = None
        self.rss_launcher = None
        self.private_launcher = None  # KiB


def du_bytes(path):
    total = 0
    for root, dirs, files in os.walk(path):
        for name in files:
            total += os.lstat(os.path.join(root, name)).st_size
    return total


class Runner:
    def __init__(self, work):
        self.tmp_root = os.path.join(work, "tmpdirs")
        self.json = os.path.join(work, "hyperfine.json")
        if os.path.exists(self.tmp_root):
            shutil.rmtree(self.tmp_root)
        os.makedirs(self.tmp_root)

    def private_tmp(self, label):
        path = os.path.join(self.tmp_root, label)
        os.makedirs(path, exist_ok=True)
        return path

    def check_empty(self, column, tmp):
        left = os.listdir(tmp)
        if left:
            column.leaks += 1
            log(f"{column.name}: left {left[:3]} in its TMPDIR")
            for name in left:
                p = os.path.join(tmp, name)
                if os.path.isdir(p) and not os.path.islink(p):
                    shutil.rmtree(p, ignore_errors=True)
                else:
                    os.unlink(p)

    def env_for(self, column, tmp):
        env = dict(os.environ)
        env.update(column.env)
        env["TMPDIR"] = tmp
        return env

    def warm(self, column, label):
        """Runs the command once (page cache, exit status); returns its wall
        time in seconds."""
        tmp = self.private_tmp(label)
        if column.prepare:
            subprocess.run(column.prepare, check=True)
        start = time.monotonic()
        r = subprocess.run(column.argv, env=self.env_for(column, tmp), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise SystemExit(f"bench: {column.name}: {' '.join(column.argv)} exited {r.returncode}: "
                             f"{r.stderr.decode(errors='replace')[-400:]}")
        seconds = time.monotonic() - start
        self.check_empty(column, tmp)
        return seconds

    def hyperfine(self, column, label, runs):
        tmp = self.private_tmp(label)
        cmd = ["hyperfine", "-N", "--runs", str(runs), "--style", "none", "-i",
               "--export-json", self.json]
        if column.prepare:
            cmd += ["--prepare", " ".join(column.prepare)]
        cmd += ["--", " ".join(column.argv)]
        r = subprocess.run(cmd, env=self.env_for(column, tmp), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise SystemExit(f"bench: hyperfine failed for {column.name}: {r.stderr.decode()[-400:]}")
        with open(self.json) as f:
            result = json.load(f)["results"][0]
        column.failures += sum(1 for c in result["exit_codes"] if c != 0)
        column.times += result["times"]
        column.round_medians.append(statistics.median(result["times"]))
        column.cpu.append(result["user"] + result["system"])
        self.check_empty(column, tmp)

    def peak_rss(self, column, label, extra_env=None, repeat=3):
        tmp = self.private_tmp(label)
        env = self.env_for(column, tmp)
        env.update(extra_env or {})
        out = os.path.join(self.tmp_root, "time.out")
        peaks = []
        for _ in range(repeat):
            if column.prepare:
                subprocess.run(column.prepare, check=True)
            subprocess.run(["/usr/bin/time", "-o", out, "-f", "%M"] + column.argv, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(out) as f:
                peaks.append(int(f.read().split()[-1]))
        self.check_empty(column, tmp)
        return max(peaks)

    def peak_private(self, column, label, extra_env=None, repeat=3):
        """The largest RssAnon (KiB) of the command's own process seen while
        it runs, over `repeat` runs."""
        tmp = self.private_tmp(label)
        env = self.env_for(column, tmp)
        env.update(extra_env or {})
        peak = 0
        for _ in range(repeat):
            proc = subprocess.Popen(column.argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            status = f"/proc/{proc.pid}/status"
            while proc.poll() is None:
                try:
                    with open(status) as f:
                        for line in f:
                            if line.startswith("RssAnon:"):
                                peak = max(peak, int(line.split()[1]))
                                break
                except (FileNotFoundError, ProcessLookupError, ValueError):
                    pass
        self.check_empty(column, tmp)
        return peak

    def check_tree(self, column, tree, label):
        """The launcher's unpacked tree (copied out by the entry) against the
        payload tree; raises SystemExit on the first difference. False when
        the entry cannot copy (not a script)."""
        with open(os.path.join(tree, "entry"), "rb") as f:
            if b"TORVEL_BENCH_COPY" not in f.read(4096):
                return False
        tmp = self.private_tmp(label)
        copy = os.path.join(self.tmp_root, label + "-copy")
        shutil.rmtree(copy, ignore_errors=True)
        os.makedirs(copy)
        env = self.env_for(column, tmp)
        env["TORVEL_BENCH_COPY"] = copy
        r = subprocess.run(column.argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise SystemExit(f"bench: {column.name}: copying the unpacked tree failed: {r.stderr.decode()[-300:]}")
        self.check_empty(column, tmp)
        mask = os.umask(0)
        os.umask(mask)
        created = 0o666 & ~mask

        def entries(root):
            found = {}
            for d, dirs, files in os.walk(root):
                for name in dirs + files:
                    path = os.path.join(d, name)
                    rel = os.path.relpath(path, root)
                    st = os.lstat(path)
                    if os.path.islink(path):
                        found[rel] = ("link", os.readlink(path))
                    elif os.path.isdir(path):
                        found[rel] = ("dir",)
                    else:
                        found[rel] = ("file", st.st_mode & 0o7777, path)
            return found

        want, got = entries(tree), entries(copy)
        if set(want) != set(got):
            missing, extra = sorted(set(want) - set(got)), sorted(set(got) - set(want))
            raise SystemExit(f"bench: {column.name}: unpacked tree differs: missing {missing[:3]}, extra {extra[:3]}")
        for rel, w in want.items():
            g = got[rel]
            if w[0] != g[0] or (w[0] == "link" and w[1] != g[1]):
                raise SystemExit(f"bench: {column.name}: {rel}: {g[:2]} where the payload has {w[:2]}")
            if w[0] != "file":
                continue
            mode = created
            if w[1] & 0o111:  # the executable flag: owner x, other x when the group may read
                mode |= 0o100 | (0o001 if mode & 0o040 else 0)
            if g[1] != mode:
                raise SystemExit(f"bench: {column.name}: {rel}: mode {g[1]:04o}, expected {mode:04o}")
            if sha_file(w[2]) != sha_file(g[2]):
                raise SystemExit(f"bench: {column.name}: {rel}: contents differ")
        shutil.rmtree(copy)
        log(f"{label}: unpacked tree identical to the payload ({len(want)} entries)")
        return True

    def rounds(self, payload, columns, rounds, min_runs, budget=0.3, max_runs=15):
        """Each column gets as many runs per round as fit `budget` seconds
        (from its warm-up time), between min_runs and max_runs."""
        runs = {}
        for c in columns:
            self.warm(c, f"{payload}-{c.name}")  # the page cache
            t = min(self.warm(c, f"{payload}-{c.name}") for _ in range(2))
            runs[c.name] = max(min_runs, min(max_runs, int(budget / max(t, 1e-4))))
        for r in range(rounds):
            log(f"{payload}: round {r + 1}/{rounds}")
            for c in columns:
                self.hyperfine(c, f"{payload}-{c.name}", runs[c.name])


def round_ratio(a, b):
    ratios = [x / y for x, y in zip(a.round_medians, b.round_medians)]
    return statistics.median(ratios)


def round_diff(a, b):
    return statistics.median([x - y for x, y in zip(a.round_medians, b.round_medians)])


def ms(seconds):
    return f"{seconds * 1000:.1f}" if seconds < 1 else f"{seconds * 1000:.0f}"


def mib(nbytes):
    return f"{nbytes / 1048576:.2f}" if nbytes < 10 * 1048576 else f"{nbytes / 1048576:.1f}"


def main_columns(art, payload):
    tree = art.tree(payload)
    ours = art.ours(payload)
    ms_z = art.makeself(payload, True)
    ms_g = art.makeself(payload, False)
    t3 = art.tar_zst(payload, 3)
    t19 = art.tar_zst(payload, 19)
    # Decoding alone is timed at the level the tool packs with by default.
    tdef = art.tar_zst(payload, DEFAULT_LEVEL)
    tar = art.tar(payload)
    pipe = art.script("pipe.sh", PIPE_SCRIPT)
    create = art.script("create.sh", CREATE_SCRIPT)
    size = os.path.getsize
    cached = art.ours_cached(payload)
    # A cache of its own per column; the first-run column empties its cache
    # before every call (untimed), so each call unpacks, syncs and publishes.
    # (Absolute: the launcher ignores a relative TORVEL_ONEFILE_CACHE.)
    warm_cache = os.path.abspath(os.path.join(art.work, "cache", payload, "warm"))
    first_cache = os.path.abspath(os.path.join(art.work, "cache", payload, "first"))
    return [
        Column("ours", [ours], size(ours), "packed with the tool's defaults"),
        Column("cached-warm", [cached], size(cached), "ours, cached (pack --cache), warm: run from the cache",
               env={"TORVEL_ONEFILE_CACHE": warm_cache}),
        Column("cached-first", [cached], size(cached),
               "ours, cached, first run: unpack into an empty cache, sync its pending mark, publish, run",
               env={"TORVEL_ONEFILE_CACHE": first_cache}, prepare=["rm", "-rf", first_cache]),
        Column("makeself-zstd", [ms_z, "--quiet"], size(ms_z), "makeself --zstd (its level 9, CRC+MD5 check)"),
        Column("makeself-gzip", [ms_g, "--quiet"], size(ms_g), "makeself default: gzip -9, CRC+MD5 check"),
        Column("tar-zst19", [pipe, t19], size(t19), "mktemp -d; tar -I zstd -x (level 19); entry; rm -rf"),
        Column("tar-zst3", [pipe, t3], size(t3), "the same pipeline, level 3"),
        Column("decode-only", ["zstd", "-qdc", tdef], size(tdef),
               f"zstd -dc app.tar.zst (level {DEFAULT_LEVEL}, the tool's default) > /dev/null"),
        Column("create-only", [create, tar], size(tar), "mktemp -d; tar -x of the uncompressed tar; rm -rf"),
        Column("direct", [os.path.join(tree, "entry")], du_bytes(tree), "the entry run in the unpacked tree"),
    ]


def stat_row(c):
    return (statistics.median(c.times), min(c.times), max(c.times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--level-rounds", type=int, default=5)
    ap.add_argument("--payloads", default="tiny,python,bigfile")
    ap.add_argument("--levels", default="python,bigfile")
    ap.add_argument("--out", required=True)
    ap.add_argument("--prepare-only", action="store_true", help="make the packed files and stop")
    ap.add_argument("--only", default="", help="comma-separated columns of the main table to run (a quick "
                                              "look; goals that need other columns are left out)")
    args = ap.parse_args()

    art = Artifacts(args.work, args.build)
    runner = Runner(args.work)
    payloads = [p for p in args.payloads.split(",") if p]
    level_payloads = [p for p in args.levels.split(",") if p and p in payloads]

    if args.prepare_only:
        for payload in payloads:
            main_columns(art, payload)
        for payload in level_payloads:
            for level in LEVELS:
                art.ours(payload, level)
            for level in LONG_LEVELS:
                art.ours(payload, level, True)
        return

    started = time.monotonic()
    main_results = {}
    for payload in payloads:
        columns = main_columns(art, payload)
        runner.check_tree(columns[0], art.tree(payload), f"{payload}-ours-tree")
        if args.only:
            columns = [c for c in columns if c.name in args.only.split(",") + ["ours", "direct"]]
        runner.rounds(payload, columns, args.rounds, 2)
        by = {c.name: c for c in columns}
        for c in columns:
            c.rss = runner.peak_rss(c, f"{payload}-{c.name}")
        by["ours"].rss_launcher = runner.peak_rss(by["ours"], f"{payload}-ours", {"TORVEL_BENCH_NOOP": "1"})
        by["ours"].private_launcher = runner.peak_private(by["ours"], f"{payload}-ours", {"TORVEL_BENCH_NOOP": "1"})
        main_results[payload] = columns

    level_results = {}
    for payload in level_payloads:
        columns = []
        for level in LEVELS:
            path = art.ours(payload, level)
            columns.append(Column(f"{level}", [path], os.path.getsize(path), f"level {level}"))
        for level in LONG_LEVELS:
            path = art.ours(payload, level, True)
            columns.append(Column(f"{level} --long", [path], os.path.getsize(path), f"level {level}, --long"))
        columns.append(Column("direct", [os.path.join(art.tree(payload), "entry")], 0, "direct"))
        runner.rounds(payload + "-levels", columns, args.level_rounds, 1)
        for c in columns[:-1]:
            c.rss_launcher = runner.peak_rss(c, f"{payload}-levels-{c.name}", {"TORVEL_BENCH_NOOP": "1"}, 1)
            c.private_launcher = runner.peak_private(c, f"{payload}-levels-{c.name}", {"TORVEL_BENCH_NOOP": "1"}, 1)
        level_results[payload] = columns

    write_report(args, art, main_results, level_results, time.monotonic() - started)


def frame_window(path):
    """The window of the frame in a packed file, in bytes, from its frame
    header; for a single-segment frame that is the content size."""
    with open(path, "rb") as f:
        f.seek(-8, os.SEEK_END)
        length = int.from_bytes(f.read(8), "little")
        f.seek(-8 - length, os.SEEK_END)
        frame = f.read(3 + 18)[3:]
    if frame[:4] != b"\x28\xb5\x2f\xfd":
        return None
    descriptor = frame[4]
    if not (descriptor >> 5) & 1:
        wd = frame[5]
        base = 1 << (10 + (wd >> 3))
        return base + (base // 8) * (wd & 7)
    pos = 5 + [0, 1, 2, 4][descriptor & 3]
    fcs_bytes = [1, 2, 4, 8][descriptor >> 6]
    size = int.from_bytes(frame[pos:pos + fcs_bytes], "little")
    return size + 256 if fcs_bytes == 2 else size


def machine_line():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / 1048576:.0f} GiB"
    return f"{os.cpu_count()} cores ({cpu}), {mem} RAM, Linux {platform.release()}"


def write_report(args, art, main_results, level_results, seconds):
    lines = []
    add = lines.append
    add("# Launch benchmark results")
    add("")
    add(f"Generated by `make bench` on {time.strftime('%Y-%m-%d %H:%M %Z')}; {machine_line()}.")
    packer = "build/torvel-onefile pack (defaults)" if art.have_tool else "bench/minipack.py (zstd -19 --check)"
    add(f"Ours packed by {packer}. {args.rounds} rounds per payload; hyperfine "
        f"{tool_version(['hyperfine', '--version']).split()[-1]}, "
        f"{tool_version(['zstd', '--version']).split(',')[0].strip('* ')}, "
        f"{tool_version(['makeself', '--version'])}. Took {seconds:.0f} s.")
    add("")
    add("Wall times in ms: median over all runs, then min–max. Ratios are medians of per-round ratios "
        "(ours / column). CPU = user + system, mean per run. Peak RSS (GNU time %M) is that of the "
        "largest process of the run.")
    stub = os.path.join(args.build, "torvel-launcher")
    for payload, columns in main_results.items():
        by = {c.name: c for c in columns}
        ours = by["ours"]
        complete = "decode-only" in by
        add("")
        add(f"## {payload}")
        add("")
        add("| column | median ms | min–max ms | ours ÷ column | CPU ms | peak RSS MiB | file MiB |")
        add("|---|---:|---:|---:|---:|---:|---:|")
        for c in columns:
            med, lo, hi = stat_row(c)
            ratio = "1" if c is ours else f"{round_ratio(ours, c):.2f}"
            note = ""
            if c.leaks:
                note += f" (left files in TMPDIR {c.leaks}×)"
            if c.failures:
                note += f" ({c.failures} failed runs)"
            add(f"| {c.name}{note} | {ms(med)} | {ms(lo)}–{ms(hi)} | {ratio} | "
                f"{ms(statistics.mean(c.cpu))} | {c.rss / 1024:.1f} | {mib(c.size)} |")
        add("")
        add(f"- columns: " + "; ".join(f"{c.name} = {c.meaning}" for c in columns))
        if not complete:
            continue
        over = round_diff(ours, by["direct"])
        dec = statistics.median(by["decode-only"].round_medians)
        create = statistics.median(by["create-only"].round_medians)
        window = frame_window(ours.argv[0])
        add(f"- ours − direct (median of per-round differences): **{over * 1000:.1f} ms**; "
            f"decode-only {dec * 1000:.1f} ms, create-only {create * 1000:.1f} ms; "
            f"(ours − direct) ÷ the larger = **{over / max(dec, create):.2f}**")
        window_text = f"{window / 1048576:.2f} MiB"
        add(f"- launcher alone (entry exits at once): peak RSS **{ours.rss_launcher / 1024:.1f} MiB**, "
            f"private (anonymous) memory **{ours.private_launcher / 1024:.1f} MiB**; "
            f"frame window {window_text}")

    add("")
    add("## Goals (same run)")
    add("")
    add("| goal | payload | measured | target | verdict |")
    add("|---|---|---:|---:|---|")

    def goal(text, payload, value, target, fmt, ok):
        add(f"| {text} | {payload} | {fmt(value)} | {fmt(target)} | {'met' if ok else 'missed'} |")

    r2 = lambda v: f"{v:.2f}"
    for payload, columns in main_results.items():
        by = {c.name: c for c in columns}
        ours = by["ours"]
        if "cached-warm" in by:
            warm = round_ratio(by["cached-warm"], by["direct"])
            target = 2.0 if payload == "tiny" else 1.10
            goal("cached, warm ÷ direct", payload, warm, target, r2, warm <= target)
        if "cached-first" in by and payload != "tiny":
            first = round_ratio(by["cached-first"], ours)
            goal("cached, first run ÷ ours", payload, first, 1.10, r2, first <= 1.10)
        if "decode-only" not in by:
            continue
        if payload == "tiny":
            v = round_ratio(ours, by["direct"])
            goal("ours ÷ direct run", payload, v, 2.0, r2, v <= 2.0)
        else:
            v = round_ratio(ours, by["tar-zst3"])
            goal("ours ÷ tar pipeline (3)", payload, v, 0.65, r2, v <= 0.65)
            v = round_ratio(ours, by["makeself-zstd"])
            goal("ours ÷ makeself --zstd", payload, v, 0.25, r2, v <= 0.25)
        if payload == "python":
            over = round_diff(ours, by["direct"])
            limit = max(statistics.median(by["decode-only"].round_medians),
                        statistics.median(by["create-only"].round_medians))
            goal("(ours − direct) ÷ max(decode-only, create-only)", payload, over / limit, 1.05, r2,
                 over / limit <= 1.05)
        window = frame_window(ours.argv[0]) or 0
        limit = (window + (4 << 20)) / 1048576
        v = ours.private_launcher / 1024
        goal("launcher private memory, MiB (≤ window + 4)", payload, v, limit, lambda x: f"{x:.1f}", v <= limit)
    stub_size = os.path.getsize(stub)
    ldd = subprocess.run(["ldd", stub], stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode()
    libs = sorted({l.split()[0] for l in ldd.splitlines() if l.strip()})
    only_libc = all(l.startswith(("linux-vdso", "libc.so", "/lib64/ld-linux")) for l in libs)
    goal("stub size, KiB", "—", stub_size / 1024, 256, lambda x: f"{x:.1f}", stub_size <= 256 * 1024)
    add(f"| stub needs only libc (ldd) | — | {', '.join(libs)} | libc | {'met' if only_libc else 'missed'} |")

    if level_results:
        add("")
        add("## Level and window (ours)")
        add("")
        add(f"{args.level_rounds} rounds, one run per column per round. window = the frame's window; "
            "pack s = packing time on this machine (all cores), from the build that made the file.")
    for payload, columns in level_results.items():
        direct = columns[-1]
        default = next(c for c in columns if c.name == str(DEFAULT_LEVEL))
        add("")
        add(f"### {payload}")
        add("")
        add(f"| level | window MiB | file MiB | median ms | min–max ms | ÷ level {DEFAULT_LEVEL} | − direct ms | "
            "CPU ms | launcher RSS MiB | launcher private MiB | pack s |")
        add("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for c in columns[:-1]:
            med, lo, hi = stat_row(c)
            window = frame_window(c.argv[0])
            tag = os.path.basename(c.argv[0])[len("ours-"):-len(".bin")]
            pack_s = art.pack_seconds.get((payload, tag))
            add(f"| {c.name} | {window / 1048576:.0f} | {mib(c.size)} | {ms(med)} | "
                f"{ms(lo)}–{ms(hi)} | {round_ratio(c, default):.2f} | {round_diff(c, direct) * 1000:.0f} | "
                f"{ms(statistics.mean(c.cpu))} | {c.rss_launcher / 1024:.1f} | "
                f"{c.private_launcher / 1024:.1f} | {pack_s if pack_s is None else f'{pack_s:.1f}'} |")
    text = "\n".join(lines) + "\n"
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
