"""Leak check: builds, fits and queries every estimator of the catalogue
many times on small data (error paths included) and fails if memory keeps
growing after the first rounds.

Two measures are taken after every block of rounds, with Python's garbage
collected: the process's resident set, and the bytes the C allocator has
handed out and not taken back (glibc's mallinfo2), which sees a leak of a
few kilobytes per round that the resident set would hide in page noise.

    python tests/leak_check.py [--rounds 200] [--warmup 20] [--no-bounds] [name ...]

--no-bounds runs the rounds without judging growth (for runs under valgrind,
where neither measure means anything).
"""

import argparse
import ctypes
import gc
import os
import pickle
import struct
import sys
import time
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import c_tarnbok_core as c  # noqa: E402
from catalogue import ESTIMATORS, fit, fit_outputs, make_data, predictions  # noqa: E402

# Bounds on growth after the warm-up rounds. The data are 200 x 5 (8 KB per
# matrix), so a matrix-sized buffer lost once per round exceeds both.
HEAP_BOUND = 256 * 1024
RSS_BOUND = 4 * 1024 * 1024
ALLOWED = (ValueError, RuntimeError, TypeError, MemoryError)


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")
    ]


def heap_reader():
    """Bytes in use by the C allocator, or None where glibc lacks mallinfo2."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = MallInfo2
    mallinfo2.argtypes = []

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd  # small chunks plus mmap-ed blocks

    return in_use


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def call_getters(model):
    for name in dir(model):
        if name.startswith(("get_", "get")) or name in ("feature_importances", "check_initialize"):
            try:
                getattr(model, name)()
            except ALLOWED:
                pass


def one_round(entry, X, y):
    model = eval(entry.make, {"c": c})
    fit(model, entry.task, X, y)
    predictions(model, X)
    fit_outputs(model, X)
    call_getters(model)
    # A model read back from its saved state, and a state cut short (with
    # a valid checksum) refused after its fields were partly read.
    predictions(pickle.loads(pickle.dumps(model, pickle.HIGHEST_PROTOCOL)), X)
    damaged = model.__getstate__()[:-12]
    try:
        type(model).__new__(type(model)).__setstate__(damaged + struct.pack("<I", zlib.crc32(damaged)))
    except ValueError:
        pass
    # Native exceptions unwind through buffers that were already built.
    for bad in (X[:, :-1], X[:, 0], X[:0]):
        try:
            predictions(model, bad)
        except ALLOWED:
            pass
    try:
        fit(model, entry.task, X[:, 0], y)
    except ALLOWED:
        pass
    # A second fit replaces every buffer of the first.
    fit(model, entry.task, X, y)
    predictions(model, X)


def measure(name, entry, rounds, warmup, heap_in_use, bounds=True):
    X, y = make_data(entry.task, n=200, m=5)
    for _ in range(warmup):
        one_round(entry, X, y)
    gc.collect()
    heap_start = heap_in_use() if heap_in_use else 0
    rss_start = resident_bytes()
    started = time.perf_counter()
    for _ in range(rounds):
        one_round(entry, X, y)
    gc.collect()
    heap_growth = (heap_in_use() - heap_start) if heap_in_use else 0
    rss_growth = resident_bytes() - rss_start
    seconds = time.perf_counter() - started
    failed = bounds and (heap_growth > HEAP_BOUND or rss_growth > RSS_BOUND)
    print(f"{'LEAK' if failed else 'ok  '} {name:36s} heap {heap_growth / 1024:+9.1f} KiB  "
          f"resident {rss_growth / 1024:+9.1f} KiB  ({rounds} rounds, {seconds:.1f} s)",
          flush=True)
    return not failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--no-bounds", action="store_true", help="report growth without judging it")
    parser.add_argument("names", nargs="*", help="estimators to check (default: all)")
    args = parser.parse_args()
    names = args.names or list(ESTIMATORS)
    heap_in_use = heap_reader()
    if heap_in_use is None:
        print("mallinfo2 unavailable: checking the resident set only")
    results = [measure(name, ESTIMATORS[name], args.rounds, args.warmup, heap_in_use, not args.no_bounds)
               for name in names]
    if not all(results):
        print(f"memory kept growing for {results.count(False)} estimator(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
