"""The campaign example on a LocalCluster of two worker processes: every
task's result equals the same task run here, a refused task comes back as
its own exception while the others are kept, and the table and summary
count what the tasks returned."""
import itertools
import math
import os
import pickle
import struct

import numpy as np
import pytest

import quorvel as qv
from example_scripts import child_env, load, run
from truth import all_states

distributed = pytest.importorskip(
    "distributed", reason="dask.distributed is not importable (Debian: python3-distributed)")

campaign = load("campaign")

SCHEDULES = ((0.1, 3.0, 10, 5), (0.1, 5.0, 20, 20))


def small_tasks():
    problem, ground = campaign.spin_glass(3, seed=4)
    instances = {
        "planted-6x6-20": {"kind": "planted", "L": 6, "loops": 20, "seed": 2},
        "glass-3x3": {"kind": "ising", "problem": problem, "ground": ground},
        "colouring-7": {"kind": "model", "model": campaign.colouring(),
                        "ground": campaign.model_ground(campaign.colouring())},
    }
    tasks = campaign.task_grid(instances, seeds=range(3), schedules=SCHEDULES, restarts=3)
    # one task whose schedule the package refuses: a NaN beta
    bad = list(tasks[4])
    bad[4] = (math.nan, 3.0, 10, 5)
    tasks.insert(5, tuple(bad))
    return tasks, 5


@pytest.fixture(scope="module")
def client():
    # The workers are processes of their own: they find the package through
    # the environment they inherit.
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = child_env()["PYTHONPATH"]
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    c = distributed.Client(cluster)
    try:
        yield c
    finally:
        c.close()
        cluster.close()
        if saved is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = saved


@pytest.fixture(scope="module")
def ran(client):
    tasks, bad = small_tasks()
    return tasks, bad, campaign.run(client, tasks), set(client.run(os.getpid).values())


def bits(x):
    return struct.pack("<d", x)


def test_every_task_equals_its_serial_run(ran):
    tasks, bad, results, worker_pids = ran
    assert len(results) == len(tasks)
    assert len(worker_pids) == 2 and os.getpid() not in worker_pids
    for k, (task, got) in enumerate(zip(tasks, results)):
        if k == bad:
            continue
        assert isinstance(got, dict), got
        assert got["pid"] in worker_pids
        want = campaign.run_task(task)
        for key in ("instance", "seed", "schedule", "hit", "attempts", "updates"):
            assert got[key] == want[key], (k, key)
        assert bits(got["energy"]) == bits(want["energy"]) and bits(got["ground"]) == bits(want["ground"])
        assert got["state"].dtype == np.int8 and np.array_equal(got["state"], want["state"])


def test_a_refused_task_is_its_own_exception_and_the_rest_are_kept(ran):
    tasks, bad, results, _ = ran
    with pytest.raises(ValueError) as here:
        campaign.run_task(tasks[bad])
    got = results[bad]
    assert type(got) is ValueError and str(got) == str(here.value)
    assert "nan" in str(got).lower()
    assert all(isinstance(r, dict) for k, r in enumerate(results) if k != bad)


def state_energy(recipe, state):
    """Energy of a returned state in the instance, recomputed here."""
    if recipe["kind"] == "model":
        sim, offset = campaign.compiled_sim(recipe["model"], 1.0, 0)
        with sim:
            sim.spins = state
            return sim.energy + offset
    problem = (campaign.planted_ising(recipe["L"], recipe["loops"], recipe["seed"])[0]
               if recipe["kind"] == "planted" else recipe["problem"])
    return problem.energy(state)


def test_results_are_plain_data_and_their_energies_hold(ran):
    tasks, bad, results, _ = ran
    for task, r in zip(tasks, results):
        if not isinstance(r, dict):
            continue
        assert pickle.loads(pickle.dumps(r)).keys() == r.keys()
        for v in r.values():
            assert isinstance(v, (str, int, float, bool, np.ndarray, np.integer, np.floating))
        assert state_energy(task[1], r["state"]) == pytest.approx(r["energy"], abs=1e-9)
        assert r["energy"] >= r["ground"] - 1e-9
        assert r["hit"] == (abs(r["energy"] - r["ground"]) < 1e-9)
        assert 1 <= r["attempts"] <= task[5] and (r["hit"] or r["attempts"] == task[5])


def test_table_and_summary_count_the_results(ran):
    _, _, results, _ = ran
    good = [r for r in results if isinstance(r, dict)]
    rows = campaign.table(results, SCHEDULES)
    assert len(rows) == len(good)
    s = campaign.summary(rows)
    for line in s:
        k = SCHEDULES.index(next(sc for sc in SCHEDULES
                                 if "{}..{} x{} x{}".format(*sc) == line["schedule"]))
        mine = [r for r in good if r["instance"] == line["instance"] and r["schedule"] == k]
        hits = [r for r in mine if r["hit"]]
        assert line["runs"] == len(mine)
        assert line["fraction"] == len(hits) / len(mine)
        if hits:
            assert line["median_updates"] == np.median([r["updates"] for r in hits])
        else:
            assert math.isnan(line["median_updates"])
    assert sum(s["runs"]) == len(good)


@pytest.mark.parametrize("L,loops,seed", [(4, 6, 1), (6, 20, 2)])
def test_planted_instance_as_data_keeps_its_energies(L, loops, seed):
    problem, ground = campaign.planted_ising(L, loops, seed)
    with qv.Sim.planted_frustrated(L, loops, seed=seed) as sim:
        assert ground == sim.ground_energy == -2 * loops
        rng = np.random.default_rng(seed)
        for _ in range(20):
            s = rng.choice([-1, 1], size=L * L).astype(np.int8)
            sim.spins = s
            assert problem.energy(s) == sim.energy


def test_spin_glass_ground_is_the_enumerated_one():
    problem, ground = campaign.spin_glass(3, seed=4)
    rows, cols, vals = problem.couplings()
    assert len(vals) == 12 and set(np.abs(vals)) == {1.0}
    assert ground == problem.energy(all_states(9)).min()


def test_the_model_travels_uncompiled_and_its_ground_is_the_best_colouring():
    tasks, _ = small_tasks()
    task = next(t for t in tasks if t[1]["kind"] == "model")
    recipe = task[1]
    campaign.run_task(task)
    pickle.dumps(recipe["model"])  # a task compiles a copy: the one sent still pickles
    best = min(sum(i % 3 + 1 for i, c in enumerate(cs) if c == 2)
               for cs in itertools.product(range(3), repeat=7)
               if all(cs[a] != cs[b] for a, b in campaign.EDGES))
    m = recipe["model"].uncompiled()
    m.compile()
    answer = m.solve_by("branch")
    assert answer.proved and answer.feasible and answer.objective == best
    assert answer.energy == pytest.approx(recipe["ground"], abs=1e-9)


def test_the_script_runs_on_a_local_cluster(tmp_path):
    out = run("campaign", ["--seeds", "2", "--restarts", "1", "--workers", "2"], cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    table = (tmp_path / "campaign.csv").read_text().splitlines()
    tasks = campaign.task_grid(campaign.problem_set(1), range(2), campaign.SCHEDULES, 1)
    assert len(table) == 1 + len(tasks)
    assert "at ground" in out.stdout
