#!/usr/bin/env python3
"""What the Python package costs against a plain C host doing the same work,
as ratios measured in one run (timings taken in turn, medians or bests).

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_bench.py build/release/bench/python_host

Figures:
  build     Ising(h, (rows, cols, values)).sim() of 10^6 couplings against a C
            loop of qv_builder_couple and qv_builder_build (goal <= 3x)
  collect   sim.collect(10^5) of a 64-spin torus, states in one array, against
            qv_collect and a qv_samples_state loop (goal <= 1.5x)
  overhead  best sim.sweep(1) against the best qv.capi.qv_sweep(p, 1) on one
            256 x 256 Sim, as a share of a 100-sweep call (goal < 5%)
  threads   two threads sweeping two Sims against one thread (goal >= 1.7x)
  reads     anneal_reads of 64 reads of a 256 x 256 torus at 4 threads against
            1 thread, beside the C host's same ratio (goal >= 2.5x)
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import quorvel as qv


def host(exe, *args):
    out = subprocess.run([exe, *map(str, args)], check=True, capture_output=True, text=True).stdout
    return float(out.split()[0])


def torus(L):
    i = np.arange(L * L)
    x, y = i % L, i // L
    rows = np.concatenate([i, i])
    cols = np.concatenate([(x + 1) % L + L * y, x + L * ((y + 1) % L)])
    return qv.Ising(np.zeros(L * L), (rows, cols, np.ones(2 * L * L)))


def bench_build(exe, reps):
    rng = np.random.default_rng(1)
    n, m = 200_000, 1_000_000
    rows = rng.integers(0, n, m).astype(np.uint32)
    cols = rng.integers(0, n - 1, m).astype(np.uint32)
    cols = np.where(cols >= rows, cols + 1, cols).astype(np.uint32)
    vals = rng.normal(size=m)
    h = np.zeros(n)
    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(np.uint32(n).tobytes() + np.uint64(m).tobytes() + rows.tobytes() + cols.tobytes() + vals.tobytes())
        path = f.name
    c, py = [], []
    try:
        for _ in range(reps):
            c.append(host(exe, "build", path))
            t0 = time.perf_counter()
            sim = qv.Ising(h, (rows, cols, vals)).sim()
            py.append(time.perf_counter() - t0)
            sim.close()
    finally:
        os.unlink(path)
    return statistics.median(py), statistics.median(c)


def bench_collect(exe, reps):
    c, py = [], []
    for _ in range(reps):
        c.append(host(exe, "collect", 8, 100_000))
        sim = qv.Sim.square_lattice(8, beta=0.44, seed=1)
        t0 = time.perf_counter()
        d = sim.collect(100_000)
        states = d.states
        py.append(time.perf_counter() - t0)
        assert states.shape == (100_000, 64)
        sim.close()
    return statistics.median(py), statistics.median(c)


def bench_overhead(calls):
    sim = qv.Sim.square_lattice(256, beta=0.44, seed=1)
    p = sim._ptr
    best_py = best_c = float("inf")
    for _ in range(calls):
        t0 = time.perf_counter()
        qv.capi.qv_sweep(p, 1)
        t1 = time.perf_counter()
        sim.sweep(1)
        t2 = time.perf_counter()
        best_c, best_py = min(best_c, t1 - t0), min(best_py, t2 - t1)
    t0 = time.perf_counter()
    qv.capi.qv_sweep(p, 100)
    hundred = time.perf_counter() - t0
    sim.close()
    return best_py, best_c, hundred


def bench_threads(reps):
    sims = [qv.Sim.square_lattice(256, beta=0.44, seed=s) for s in (1, 2)]

    def work(s):
        s.sweep(40)

    one, two = [], []
    for _ in range(reps):
        t0 = time.perf_counter()
        work(sims[0])
        work(sims[1])
        one.append(time.perf_counter() - t0)
        ts = [threading.Thread(target=work, args=(s,)) for s in sims]
        t0 = time.perf_counter()
        [t.start() for t in ts]
        [t.join() for t in ts]
        two.append(time.perf_counter() - t0)
    for s in sims:
        s.close()
    return statistics.median(one) / statistics.median(two)


def bench_reads(exe, reps):
    p = torus(256)
    py1, py4, c1, c4 = [], [], [], []
    for _ in range(reps):
        for threads, out in ((1, py1), (4, py4)):
            t0 = time.perf_counter()
            p.anneal_reads(64, 0.1, 3.0, 20, 5, threads=threads)
            out.append(time.perf_counter() - t0)
        c1.append(host(exe, "reads", 256, 64, 1))
        c4.append(host(exe, "reads", 256, 64, 4))
    med = statistics.median
    return med(py1) / med(py4), med(c1) / med(c4)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("host", help="path of the python_host program (build/release/bench/python_host)")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only", choices=["build", "collect", "overhead", "threads", "reads"])
    a = ap.parse_args()
    print(f"quorvel {qv.__version__}, helper library: {qv._native.HAVE_HOST}, "
          f"{qv.hardware_threads()} hardware threads")
    if a.only in (None, "build"):
        py, c = bench_build(a.host, a.reps)
        print(f"build     10^6 couplings: Python {py * 1e3:8.1f} ms, C {c * 1e3:8.1f} ms, ratio {py / c:5.2f} (goal <= 3)")
    if a.only in (None, "collect"):
        py, c = bench_collect(a.host, a.reps)
        print(f"collect   10^5 draws x 64: Python {py * 1e3:7.1f} ms, C {c * 1e3:8.1f} ms, ratio {py / c:5.2f} (goal <= 1.5)")
    if a.only in (None, "overhead"):
        py, c, hundred = bench_overhead(400)
        print(f"overhead  sweep(1) {py * 1e6:.1f} us against qv_sweep {c * 1e6:.1f} us: {(py - c) * 1e6:.1f} us, "
              f"{100 * (py - c) / hundred:.3f}% of a 100-sweep call ({hundred * 1e3:.1f} ms) (goal < 5%)")
    if a.only in (None, "threads"):
        print(f"threads   two Sims on two threads: {bench_threads(a.reps):.2f}x one thread (goal >= 1.7)")
    if a.only in (None, "reads"):
        py, c = bench_reads(a.host, max(1, a.reps // 2))
        print(f"reads     anneal_reads, 4 threads against 1: Python {py:.2f}x, C host {c:.2f}x (goal >= 2.5)")


if __name__ == "__main__":
    sys.exit(main())
