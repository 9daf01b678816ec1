"""Search traces: best energy against spin updates on a planted instance.

Runs simulated annealing, isoenergetic cluster moves (ICM), tabu search and
breakout local search (BLS) on one planted frustrated-loop instance over a
geometric range of budgets, each run on a fresh Sim of the instance (read
back as an Ising, see _planted.py) with its own seed, and plots the best
energy each reached against the spin updates it spent (the Sim's ledger),
with the instance's known ground energy as a line.
A budget b is b sweeps' worth of updates: annealing runs 20 rungs of b/20
sweeps, ICM b/16 rounds of its two 8-rung ladders, tabu and BLS b
single-flip iterations (the ledger counts n updates for each).

    python3 traces.py                       # 24 x 24, 550 loops, traces.png
    python3 traces.py --side 32 --loops 1000 --seeds 16 --max-budget 65536

Writes traces.png to the current folder.
"""
# needs: matplotlib
import argparse
import os
import sys

import numpy as np

from _planted import planted_ising

ANNEAL_RUNGS = 20
ICM_RUNGS = 8


def _anneal(sim, b):
    return sim.anneal(0.1, 3.0, ANNEAL_RUNGS, max(1, b // ANNEAL_RUNGS))


def _icm(sim, b):
    # each round sweeps both ladders once: 2 x ICM_RUNGS sweeps
    return sim.icm(ICM_RUNGS, max(1, b // (2 * ICM_RUNGS)), 0.2, 3.0).energy


def _tabu(sim, b):
    return sim.tabu(b, 0, 300).energy


def _bls(sim, b):
    return sim.bls(b).energy


METHODS = {"anneal": _anneal, "ICM": _icm, "tabu": _tabu, "BLS": _bls}


def trace_data(side=24, loops=550, instance_seed=1, seeds=range(8), budgets=None):
    """Returns a dict: ground (the instance's ground energy), n, budgets,
    and per method name a dict with updates and energy, each a
    (len(seeds), len(budgets)) array of the ledger's spin updates and the
    best energy of the run with that seed and budget. Run (seed, budget) is
    the method on a new Sim of the instance planted_frustrated(side, loops,
    instance_seed) seeded with seed (the same start for every budget)."""
    if budgets is None:
        budgets = np.unique(np.geomspace(32, 16384, 10).astype(np.int64))
    budgets = [int(b) for b in budgets]
    seeds = list(seeds)
    out = {"budgets": np.array(budgets), "seeds": np.array(seeds)}
    problem, out["ground"] = planted_ising(side, loops, instance_seed)
    out["n"] = problem.n
    for name, method in METHODS.items():
        updates = np.zeros((len(seeds), len(budgets)), dtype=np.int64)
        energy = np.zeros((len(seeds), len(budgets)))
        for i, seed in enumerate(seeds):
            for j, b in enumerate(budgets):
                with problem.sim(seed=seed) as sim:
                    before = sim.updates
                    energy[i, j] = method(sim, b)
                    updates[i, j] = sim.updates - before
        out[name] = {"updates": updates, "energy": energy}
    return out


def plot(data, path, dpi=100):
    """Writes the median best energy (band: min to max over seeds) against
    median spin updates for each method, and the ground energy, to path."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5), dpi=dpi)
    for name in METHODS:
        u = np.median(data[name]["updates"], axis=0)
        e = data[name]["energy"]
        line, = ax.plot(u, np.median(e, axis=0), "o-", ms=3, label=name)
        ax.fill_between(u, e.min(axis=0), e.max(axis=0), color=line.get_color(), alpha=0.15)
    ax.axhline(data["ground"], color="k", lw=1, ls="--", label=f"ground {data['ground']:g}")
    ax.set_xscale("log")
    ax.set_xlabel("spin updates")
    ax.set_ylabel("best energy")
    ax.set_title(f"Planted instance of {data['n']} spins: median over {len(data['seeds'])} seeds")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=dpi)
    plt.close(fig)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--side", type=int, default=24, help="torus side L")
    ap.add_argument("--loops", type=int, default=550, help="planted loops (ground energy -2 loops)")
    ap.add_argument("--instance-seed", type=int, default=1)
    ap.add_argument("--seeds", type=int, default=8, help="runs per budget")
    ap.add_argument("--points", type=int, default=10, help="budgets, geometric")
    ap.add_argument("--max-budget", type=int, default=16384, help="largest budget, in sweeps")
    ap.add_argument("--dpi", type=int, default=100)
    ap.add_argument("--out", default="traces.png", help="file written (in the current folder)")
    a = ap.parse_args(argv)
    budgets = np.unique(np.geomspace(32, max(a.max_budget, 32), a.points).astype(np.int64))
    data = trace_data(a.side, a.loops, a.instance_seed, range(a.seeds), budgets)
    plot(data, a.out, dpi=a.dpi)
    print(f"wrote {os.path.abspath(a.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
