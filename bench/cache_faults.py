#!/usr/bin/env python3
"""Concurrency and fault figures of cached applications (README, "Cached
applications").

Usage: bench/cache_faults.py [--build build] [--tree DIR] [--entry NAME]
                             [--concurrent 20] [--rounds 5] [--kills 50]

Packs TREE (default: the bench's python payload, build/bench/trees/python,
made by `make bench` or bench/payloads.py) with --cache, then:
- concurrency: ROUNDS times, CONCURRENT first runs started together on an
  empty cache; every run must exit 0, one <id>/ must be left, no temporary
  sibling and nothing in TMPDIR;
- kill -9: KILLS first runs, each killed with SIGKILL at a random moment
  between its start and 1.2 times a first run's duration, each followed by a
  normal run that must exit 0 and see the whole tree; then `cache clean --all`
  must leave nothing of the name.
Prints the figures; exits 1 if any check failed.
"""
import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def tree_figures(root):
    files = size = 0
    for dirpath, dirs, names in os.walk(root):
        for n in names:
            files += 1
            size += os.lstat(os.path.join(dirpath, n)).st_size
    return files, size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--tree")
    ap.add_argument("--entry", default="entry")
    ap.add_argument("--concurrent", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--kills", type=int, default=50)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tree = os.path.abspath(args.tree or os.path.join(build, "bench", "trees", "python"))
    if not os.path.isdir(tree):
        sys.exit(f"cache_faults: no tree at {tree} (bench/payloads.py {build}/bench python)")

    work = tempfile.mkdtemp(prefix="cache-faults-", dir=os.path.join(build))
    failures = []
    try:
        app = os.path.join(work, "app.bin")
        subprocess.run([os.path.join(build, "torvel-onefile"), "pack", "-q", "--cache", "--name", "faults",
                        "-e", args.entry, "-o", app, tree], check=True)
        cache = os.path.join(work, "cache")
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        env = dict(os.environ, TORVEL_ONEFILE_CACHE=cache, TMPDIR=tmp, TORVEL_BENCH_NOOP="1")
        name_dir = os.path.join(cache, "faults")
        want_files, want_bytes = tree_figures(tree)

        def state():
            entries = os.listdir(name_dir) if os.path.isdir(name_dir) else []
            versions = [e for e in entries if not e.startswith(".")]
            leftovers = [e for e in entries if e.startswith((".tmp-", ".old-"))]
            return versions, leftovers

        def run_once():
            return subprocess.run([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        # Concurrency.
        batch_seconds = []
        for r in range(args.rounds):
            shutil.rmtree(cache, ignore_errors=True)
            start = time.monotonic()
            procs = [subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                     for _ in range(args.concurrent)]
            codes = [p.wait() for p in procs]
            batch_seconds.append(time.monotonic() - start)
            versions, leftovers = state()
            if any(codes) or len(versions) != 1 or leftovers or os.listdir(tmp):
                failures.append(f"concurrency round {r}: codes {sorted(set(codes))}, versions {versions}, "
                                f"leftovers {leftovers}, tmp {os.listdir(tmp)}")
            files, size = tree_figures(os.path.join(name_dir, versions[0])) if versions else (0, 0)
            if (files, size) != (want_files, want_bytes):
                failures.append(f"concurrency round {r}: tree has {files} files, {size} bytes")

        # One first run's duration, then kill -9 at random moments of it.
        firsts = []
        for _ in range(3):
            shutil.rmtree(cache, ignore_errors=True)
            start = time.monotonic()
            run_once()
            firsts.append(time.monotonic() - start)
        first = statistics.median(firsts)
        rng = random.Random(12)
        published_at_kill = leftover_runs = 0
        for k in range(args.kills):
            shutil.rmtree(cache, ignore_errors=True)
            p = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, 1.2 * first))
            p.send_signal(signal.SIGKILL)
            p.wait()
            versions, leftovers = state()
            published_at_kill += bool(versions)
            leftover_runs += bool(leftovers)
            r = run_once()
            versions, _ = state()
            files, size = tree_figures(os.path.join(name_dir, versions[0])) if len(versions) == 1 else (0, 0)
            if r.returncode != 0 or (files, size) != (want_files, want_bytes):
                failures.append(f"kill {k}: next run exited {r.returncode}, tree {files} files {size} bytes, "
                                f"{r.stderr.decode(errors='replace')[-200:]}")
        clean = subprocess.run([os.path.join(build, "torvel-onefile"), "cache", "clean", "--all"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if clean.returncode != 0 or os.path.exists(name_dir):
            failures.append(f"cache clean --all: exit {clean.returncode}, left "
                            f"{os.listdir(name_dir) if os.path.exists(name_dir) else []}")

        print(f"tree: {want_files} files, {want_bytes / 1e6:.0f} MB; {os.cpu_count()} cores")
        print(f"{args.concurrent} concurrent first runs, {args.rounds} rounds: batch median "
              f"{statistics.median(batch_seconds):.2f} s (one first run alone: {first:.2f} s); "
              f"every run exited 0, one version, no temporary sibling: "
              f"{'yes' if not any(f.startswith('concurrency') for f in failures) else 'NO'}")
        print(f"kill -9 at random moments of {args.kills} first runs: {published_at_kill} killed after "
              f"publishing, {args.kills - published_at_kill} before; {leftover_runs} left a temporary "
              f"sibling; every next run exited 0 with the whole tree: "
              f"{'yes' if not any(f.startswith('kill') for f in failures) else 'NO'}; "
              f"cache clean --all removed everything: "
              f"{'yes' if not any(f.startswith('cache clean') for f in failures) else 'NO'}")
        for f in failures:
            print(f"FAILED: {f}")
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
