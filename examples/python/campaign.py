"""A campaign of anneals over a Dask cluster.

A problem set (planted instances with known ground energies, a small spin
glass whose ground energy is found by enumeration, and one constrained
model), a grid of seeds and annealing schedules, every (instance, seed,
schedule) task run on a dask.distributed cluster with client.map, the
results gathered into one table and summarised per instance and schedule: the fraction of
runs that reached the ground energy and the median time to it, in spin
updates and in seconds.

Problems travel as plain data (planted-instance parameters, an Ising, a
Model that has not been compiled); each task builds its Sim where it runs
and returns plain data only. A run anneals up to --restarts times from
random starts on one Sim (seeded by the task's seed) and stops at the
first that reaches the ground energy; its time to it is the Sim's ledger
of spin updates and the task's wall time (building its Sim included) at
that point. The model is compiled where the task runs and its compiled
problem annealed (read back through its OMMX bytes); its ground energy
is the least compiled energy, found once by exact elimination. (The
schedules are in absolute beta: a model whose compiled couplings are large
needs its ladder scaled down by m.max_coupling.)

    python3 campaign.py                    # a LocalCluster of 2 worker processes
    python3 campaign.py --workers 4 --seeds 64
    python3 campaign.py --scheduler tcp://host:8786

Every worker needs numpy and quorvel importable (the package with its
library inside); this script's functions travel with the tasks. Writes
campaign.csv (one row per task) to the current folder.
"""
# needs: distributed
import argparse
import math
import os
import sys
import time

import numpy as np

import quorvel as qv
from _planted import planted_ising

# (beta_start, beta_end, rungs, sweeps per rung)
SCHEDULES = ((0.1, 3.0, 10, 5), (0.1, 3.0, 20, 20), (0.1, 5.0, 40, 50))

RESULT_DTYPE = [("instance", "U32"), ("seed", "u8"), ("schedule", "U32"), ("energy", "f8"),
                ("ground", "f8"), ("hit", "?"), ("attempts", "u4"), ("updates", "u8"),
                ("seconds", "f8")]


# ---- problems as data --------------------------------------------------------

def spin_glass(side, seed):
    """A +-1 spin glass on a side x side open grid as an Ising, with its
    ground energy by enumeration over every state (side*side <= 20)."""
    n = side * side
    rng = np.random.default_rng(seed)
    pairs = [(x + side * y, x + 1 + side * y) for y in range(side) for x in range(side - 1)]
    pairs += [(x + side * y, x + side * (y + 1)) for y in range(side - 1) for x in range(side)]
    rows, cols = (np.array(a) for a in zip(*pairs))
    problem = qv.Ising(np.zeros(n), (rows, cols, rng.choice([-1.0, 1.0], size=len(rows))))
    states = 1 - 2 * ((np.arange(2 ** n)[:, None] >> np.arange(n)) & 1).astype(np.int8)
    return problem, float(problem.energy(states).min())


# a graph to colour with 3 colours: a 7-cycle with three chords
EDGES = tuple((i, (i + 1) % 7) for i in range(7)) + ((0, 3), (1, 5), (2, 6))


def colouring():
    """A Model, not compiled: colour EDGES' graph with 3 colours (hard),
    paying 1, 2 or 3 (by vertex) for each vertex given colour 2."""
    m = qv.Model()
    xs = [m.categorical(3, name=f"v{i}") for i in range(7)]
    for a, b in EDGES:
        m.not_equal(xs[a], xs[b])
    m.minimize(sum((i % 3 + 1) * (x == 2) for i, x in enumerate(xs)))
    return m


def compiled_sim(model, beta, seed):
    """Compiles a copy of the model (the one given stays uncompiled) and
    reads its compiled problem back as a Sim: (sim, offset), the Sim's
    energy + offset being the compiled energy."""
    m = model.uncompiled()
    try:
        m.compile()
        return qv.Sim.from_ommx(m.to_ommx(), beta=beta, seed=seed)
    finally:
        m.close()


def model_ground(model):
    """The least compiled energy of the model, by exact elimination."""
    sim, offset = compiled_sim(model, 1.0, 0)
    with sim:
        return sim.exact_ground()[0] + offset


def problem_set(seed=1):
    """The instances, as plain data: {name: recipe}. A recipe is a dict with
    "kind" in ("planted", "ising", "model") and what builds it."""
    problem, ground = spin_glass(4, seed)
    model = colouring()
    return {
        "planted-12x12-100": {"kind": "planted", "L": 12, "loops": 100, "seed": seed},
        "planted-16x16-250": {"kind": "planted", "L": 16, "loops": 250, "seed": seed + 1},
        "planted-24x24-550": {"kind": "planted", "L": 24, "loops": 550, "seed": seed + 2},
        "glass-4x4": {"kind": "ising", "problem": problem, "ground": ground},
        "colouring-7": {"kind": "model", "model": model, "ground": model_ground(model)},
    }


def task_grid(instances, seeds, schedules=SCHEDULES, restarts=4):
    """Every (instance, seed, schedule) as a plain tuple, in grid order."""
    return [(name, recipe, seed, k, tuple(schedule), restarts)
            for name, recipe in instances.items() for seed in seeds
            for k, schedule in enumerate(schedules)]


# ---- one task ----------------------------------------------------------------

def run_task(task):
    """Runs one (instance, seed, schedule) where it is called and returns a
    dict of plain data: instance, seed, schedule, energy (best found),
    ground, hit, attempts (anneals run), updates and seconds (at the first
    hit, or in all when none hit), state (an int8 array) and pid (of the
    process that ran it)."""
    name, recipe, seed, k, (b0, b1, rungs, sweeps), restarts = task
    start = time.perf_counter()
    offset = 0.0
    if recipe["kind"] == "planted":
        problem, ground = planted_ising(recipe["L"], recipe["loops"], recipe["seed"])
        sim = problem.sim(beta=b0, seed=seed)
    elif recipe["kind"] == "ising":
        sim, ground = recipe["problem"].sim(beta=b0, seed=seed), recipe["ground"]
    elif recipe["kind"] == "model":
        (sim, offset), ground = compiled_sim(recipe["model"], b0, seed), recipe["ground"]
    else:
        raise ValueError(f"unknown kind of instance {recipe['kind']!r}")
    best, state, attempts = math.inf, None, 0
    reached = ground + 1e-9 * max(1.0, abs(ground))  # energies are sums of rounded terms
    with sim:
        while attempts < restarts:
            attempts += 1
            e = sim.anneal(b0, b1, rungs, sweeps) + offset
            if e < best:
                best, state = e, sim.spins
            if best <= reached:
                break
        updates = sim.updates
    return {"instance": name, "seed": seed, "schedule": k, "energy": best, "ground": ground,
            "hit": bool(best <= reached), "attempts": attempts,
            "updates": updates, "seconds": time.perf_counter() - start, "state": state,
            "pid": os.getpid()}


# ---- the campaign ------------------------------------------------------------

def _ship_by_value():
    """Sends the functions of this file and of _planted.py with the tasks, so
    that workers need the package but neither file."""
    import cloudpickle

    for name in {__name__, planted_ising.__module__} - {"__main__"}:
        cloudpickle.register_pickle_by_value(sys.modules[name])


def run(client, tasks):
    """Maps run_task over tasks on the client's cluster; returns one entry
    per task, in order: its result dict, or the exception it raised (the
    other tasks' results are kept)."""
    _ship_by_value()
    futures = client.map(run_task, tasks, pure=False)
    out = []
    for f in futures:
        try:
            out.append(f.result())
        except Exception as exc:  # the task's own exception, re-raised here
            out.append(exc)
    return out


def table(results, schedules=SCHEDULES):
    """The successful results as one numpy structured array (RESULT_DTYPE;
    schedule as its text)."""
    good = [r for r in results if isinstance(r, dict)]
    out = np.zeros(len(good), dtype=RESULT_DTYPE)
    for row, r in zip(out, good):
        for field in out.dtype.names:
            row[field] = r[field]
        row["schedule"] = "{}..{} x{} x{}".format(*schedules[r["schedule"]])
    return out


def summary(rows):
    """Per instance and schedule: runs, the fraction that reached the ground
    energy and the median spin updates and seconds to it over those that
    did (NaN when none did); a structured array in the table's order."""
    keys = list(dict.fromkeys(zip(rows["instance"].tolist(), rows["schedule"].tolist())))
    out = np.zeros(len(keys), dtype=[("instance", "U32"), ("schedule", "U32"), ("runs", "u8"),
                                     ("ground", "f8"), ("fraction", "f8"),
                                     ("median_updates", "f8"), ("median_seconds", "f8")])
    for o, (name, schedule) in zip(out, keys):
        mine = rows[(rows["instance"] == name) & (rows["schedule"] == schedule)]
        hits = mine[mine["hit"]]
        o["instance"], o["schedule"], o["runs"] = name, schedule, len(mine)
        o["ground"] = mine["ground"][0]
        o["fraction"] = len(hits) / len(mine)
        o["median_updates"] = np.median(hits["updates"]) if len(hits) else math.nan
        o["median_seconds"] = np.median(hits["seconds"]) if len(hits) else math.nan
    return out


def format_summary(s):
    """The summary as a fixed-width text table."""
    lines = [f"{'instance':<18} {'schedule':<18} {'runs':>5} {'ground':>8} {'at ground':>9} "
             f"{'median updates':>15} {'median s':>9}"]
    for r in s:
        lines.append(f"{r['instance']:<18} {r['schedule']:<18} {r['runs']:>5} {r['ground']:>8g} "
                     f"{r['fraction']:>9.3f} {r['median_updates']:>15.0f} {r['median_seconds']:>9.4f}")
    return "\n".join(lines)


def as_frame(rows):
    """The table as a pandas DataFrame where pandas is installed, else as is."""
    try:
        import pandas as pd
    except ImportError:
        return rows
    return pd.DataFrame.from_records(rows)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scheduler", default=None, help="address of a running scheduler "
                    "(default: start a LocalCluster of worker processes here)")
    ap.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes")
    ap.add_argument("--seeds", type=int, default=32, help="seeds per instance and schedule")
    ap.add_argument("--restarts", type=int, default=4, help="anneals per run at most")
    ap.add_argument("--instance-seed", type=int, default=1)
    ap.add_argument("--out", default="campaign.csv", help="per-task table written here")
    a = ap.parse_args(argv)
    from dask.distributed import Client, LocalCluster

    tasks = task_grid(problem_set(a.instance_seed), range(a.seeds), SCHEDULES, a.restarts)
    if a.scheduler:
        client, cluster = Client(a.scheduler), None
    else:
        cluster = LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0")
        client = Client(cluster)
    try:
        start = time.perf_counter()
        results = run(client, tasks)
        wall = time.perf_counter() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    for task, r in zip(tasks, results):
        if not isinstance(r, dict):
            print(f"task {task[0]} seed {task[2]} schedule {task[3]} failed: {r!r}")
    rows = table(results)
    frame = as_frame(rows)
    if frame is rows:
        np.savetxt(a.out, rows, fmt="%s", delimiter=",", header=",".join(rows.dtype.names))
    else:
        frame.to_csv(a.out, index=False)
    print(f"{len(tasks)} tasks in {wall:.1f} s on {a.scheduler or f'{a.workers} local workers'}")
    print(format_summary(summary(rows)))
    print(f"wrote {os.path.abspath(a.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
