#!/usr/bin/env python3
"""Sorts `perf script` samples (perf record -e cpu-clock -g) of the launcher
into where its time goes: decoding, copies, each kind of system call, page
faults, process work. Samples of other programs (the entry and what it runs)
are counted apart.

Usage: perf script -F comm,tid,ip,sym -i perf.data | perfcat.py COMM HZ RUNS
COMM: the launcher's command name (first 15 bytes of its file name); HZ: the
sampling frequency; RUNS: how many launches the recording holds.
"""
import collections
import sys

SYSCALLS = [
    ("__x64_sys_write", "write(2) of file contents"),
    ("ksys_write", "write(2) of file contents"),
    ("do_sys_newfstatat", "stat (fstat/fstatat)"),
    ("do_sys_clone", "process: execve, fork, exit"),
    ("__x64_sys_mprotect", "process: execve, fork, exit"),
    ("ksys_mmap", "mmap/munmap/madvise"),
    ("__x64_sys_openat", "open/create (openat)"),
    ("__x64_sys_mkdir", "mkdir"),
    ("__x64_sys_unlinkat", "removal: unlinkat"),
    ("__x64_sys_rmdir", "removal: rmdir"),
    ("__x64_sys_getdents64", "removal: getdents64"),
    ("__x64_sys_newfstatat", "stat (fstat/fstatat)"),
    ("__x64_sys_fstat", "stat (fstat/fstatat)"),
    ("__x64_sys_fchmod", "fchmod"),
    ("__x64_sys_close", "close"),
    ("__x64_sys_access", "access"),
    ("__x64_sys_symlink", "symlink"),
    ("__x64_sys_unlink", "unlink"),
    ("__x64_sys_madvise", "mmap/munmap/madvise"),
    ("__x64_sys_munmap", "mmap/munmap/madvise"),
    ("__x64_sys_mmap", "mmap/munmap/madvise"),
    ("__x64_sys_execve", "process: execve, fork, exit"),
    ("__x64_sys_clone", "process: execve, fork, exit"),
    ("__x64_sys_exit_group", "process: execve, fork, exit"),
    ("__x64_sys_wait4", "process: execve, fork, exit"),
    ("__x64_sys_flock", "flock"),
]

DECODE_PREFIXES = ("ZSTD_", "HUF_", "FSE_", "BIT_", "ZSTDv")


def categorize(frames):
    """frames: symbol names, leaf first. A system call anywhere in the chain
    wins, then a page fault, then the user-space leaf's kind."""
    for sym in frames:
        for name, category in SYSCALLS:
            if sym == name:
                return category
    if any(f in ("exc_page_fault", "asm_exc_page_fault") for f in frames):
        # The user frames below the fault tell whose pages these are.
        if any(f.startswith(DECODE_PREFIXES) for f in frames):
            return "page faults while decoding (window, input mapping)"
        if any("memmove" in f or "memcpy" in f for f in frames):
            return "page faults while copying"
        return "page faults, other (loading, start-up)"
    if any(f.startswith("entry_SYSCALL") or f == "do_syscall_64" for f in frames):
        return "other system calls"
    leaf = frames[0] if frames else "?"
    if leaf.startswith(DECODE_PREFIXES):
        return "zstd decoding"
    if "memmove" in leaf or "memcpy" in leaf:
        # Called from ZSTD_*: the decoder's own copy from its window to the
        # output buffer; otherwise the launcher's copy.
        if any(f.startswith(DECODE_PREFIXES) for f in frames[1:]):
            return "memcpy inside zstd (window → output buffer)"
        # Frame pointers end at libzstd.a (built without them), so zstd's
        # flush from its window to the output buffer lands here too; the
        # launcher's own copy is inlined into read_payload_bytes.
        return "memcpy in libc (mostly zstd's window → output flush)"
    if leaf.startswith("_dl_") or leaf in ("dl_main", "_dl_start_user", "__minimal_malloc"):
        return "dynamic loading (ld.so)"
    return "other user code"


def main():
    comm, hz, runs = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    counts = collections.Counter()
    other = collections.Counter()
    header = None
    frames = []

    def flush():
        if header is None:
            return
        if header == comm:
            counts[categorize(frames)] += 1
        else:
            other[header] += 1

    for line in sys.stdin:
        if not line.strip():
            flush()
            header, frames = None, []
            continue
        if not line[0].isspace():
            flush()
            header = line.split()[0]
            frames = []
        else:
            parts = line.split(None, 1)
            frames.append(parts[1].strip() if len(parts) > 1 else "[unknown]")
    flush()

    total = sum(counts.values())
    ms_per = 1000.0 / hz / runs
    print(f"launcher ({comm}): {total} samples, {total * ms_per:.1f} ms of CPU per launch")
    print(f"{'where':<55} {'share':>6} {'ms/launch':>10}")
    for category, n in counts.most_common():
        if n * ms_per < 0.05:
            continue
        print(f"{category:<55} {100.0 * n / total:5.1f}% {n * ms_per:10.2f}")
    if other:
        print("other processes (the entry and what it runs): " +
              ", ".join(f"{c} {n * ms_per:.1f} ms" for c, n in other.most_common(5)))


if __name__ == "__main__":
    main()
