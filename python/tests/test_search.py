"""Ground-state search against enumeration of small problems."""
import pickle

import numpy as np
import pytest

import quorvel as qv
import truth

# Budgets large enough that the exact searches find the ground state of 10 spins.
SEARCHES = {
    "icm": dict(rungs=6, rounds=300, beta_min=0.2, beta_max=4.0),
    "tabu": dict(iterations=5000, stall=200),
    "bls": dict(iterations=5000),
    "hfs": dict(rounds=200),
    "sqa": dict(slices=8, beta=2.0, gamma_start=3.0, gamma_end=0.01, steps=300),
    "branch": dict(node_budget=10**6),
}
COUNTERS = {
    "icm": ("moves",), "tabu": ("iterations",), "bls": ("descents", "iterations", "max_jump"),
    "hfs": ("moves", "improving"), "sqa": (), "branch": ("nodes", "proved"),
}
PROBLEMS = [(seed, fields, integer) for seed in (1, 2) for fields in (True, False)
            for integer in (False, True)]


def cases(methods):
    """(method, seed, fields, integer) for every problem; icm only without fields."""
    return [(m, *pr) for m in methods for pr in PROBLEMS if not (m == "icm" and pr[1])]


def run(sim, method, **override):
    return getattr(sim, method)(**{**SEARCHES[method], **override})


def make(n, seed, fields, integer, density=0.5):
    h, r, c, v, states, e = truth.enumerated_problem(n, density, seed, fields, integer)
    return qv.Ising(h, (r, c, v)), e


@pytest.mark.parametrize("method,seed,fields,integer", cases(sorted(SEARCHES)))
def test_state_is_the_spins_and_energy_is_its_energy(method, seed, fields, integer):
    p, e = make(10, seed, fields, integer)
    with p.sim(seed=seed) as sim:
        res = run(sim, method)
        assert res.state.dtype == np.int8
        np.testing.assert_array_equal(res.state, sim.spins)
        assert res.energy == pytest.approx(p.energy(res.state), abs=1e-9)
        assert res.energy >= e.min() - 1e-9
        for name in COUNTERS[method]:
            assert getattr(res, name) >= 0


@pytest.mark.parametrize("method,seed,fields,integer", cases(["icm", "tabu", "bls", "branch"]))
def test_finds_the_enumerated_ground_energy(method, seed, fields, integer):
    p, e = make(10, seed, fields, integer)
    with p.sim(seed=seed) as sim:
        assert run(sim, method).energy == pytest.approx(e.min(), abs=1e-9)


@pytest.mark.parametrize("seed", [3, 4, 5])
def test_branch_with_a_big_budget_proves_the_minimum(seed):
    p, e = make(12, seed, True, False, density=0.6)
    with p.sim(seed=seed) as sim:
        res = sim.branch(10**7)
        assert res.proved
        assert res.energy == pytest.approx(e.min(), abs=1e-9)
        assert p.energy(res.state) == pytest.approx(e.min(), abs=1e-9)


def test_branch_out_of_budget_is_not_proved():
    p, _ = make(10, 6, True, False)
    with p.sim() as sim:
        res = sim.branch(0)  # acts as 1: the root, then its first child passes the limit
        assert (res.nodes, res.proved) == (2, False)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_hfs_on_a_tree_is_exact_in_one_round(seed):
    # On a tree every frontier spin has one neighbour in the subset, so a
    # subset of 64 spins takes the whole tree and minimises it exactly.
    rng = np.random.default_rng(seed)
    n = 11
    rows = np.array([rng.integers(0, k) for k in range(1, n)])
    cols = np.arange(1, n)
    vals, h = rng.normal(size=n - 1), rng.normal(size=n)
    e = truth.energies(h, rows, cols, vals, truth.all_states(n))
    with qv.Ising(h, (rows, cols, vals)).sim(seed=seed) as sim:
        res = sim.hfs(rounds=1)
        assert (res.moves, res.energy) == (1, pytest.approx(e.min(), abs=1e-9))


@pytest.mark.parametrize("method", ["tabu", "bls", "branch", "icm"])
@pytest.mark.parametrize("seed", [1, 2])
def test_planted_ground_energy_is_found(method, seed):
    with qv.Sim.planted_frustrated(4, 3, beta=1.0, seed=seed) as sim:
        ground = sim.ground_energy
        assert ground is not None
        res = run(sim, method)
        assert res.energy == pytest.approx(ground, abs=1e-9)
        assert sim.energy == pytest.approx(ground, abs=1e-9)
        if method == "branch":
            assert res.proved


@pytest.mark.parametrize("iterations", [0, 1, 37])
def test_tabu_counts_and_ledger(iterations):
    p, _ = make(10, 7, True, False)
    with p.sim() as sim:
        before = sim.updates
        res = sim.tabu(iterations=iterations, stall=5)
        assert res.iterations == max(iterations, 1)
        assert sim.updates - before == 10 * res.iterations


@pytest.mark.parametrize("iterations", [0, 1, 500])
def test_bls_counts_and_ledger(iterations):
    p, _ = make(10, 8, True, False)
    with p.sim() as sim:
        before = sim.updates
        res = sim.bls(iterations)
        assert res.iterations == max(iterations, 1)
        assert sim.updates - before == 10 * res.iterations
        assert res.descents >= 1 and 1 <= res.max_jump <= 10


@pytest.mark.parametrize("rounds", [0, 1, 50])
def test_hfs_counts_never_rises_and_leaves_the_ledger(rounds):
    p, _ = make(10, 9, True, False)
    with p.sim(seed=2) as sim:
        start, before = sim.energy, sim.updates
        res = sim.hfs(rounds=rounds, size=4)
        assert res.moves == max(rounds, 1)  # trees never fail
        assert 0 <= res.improving <= res.moves
        assert res.energy <= start + 1e-9
        assert sim.updates == before


@pytest.mark.parametrize("slices,steps", [(0, 0), (1, 5), (4, 7)])
def test_sqa_ledger_counts_slices_by_spins_by_steps(slices, steps):
    p, _ = make(10, 10, True, False)
    with p.sim() as sim:
        before = sim.updates
        sim.sqa(slices=slices, beta=1.0, gamma_start=2.0, gamma_end=0.0, steps=steps)
        assert sim.updates - before == max(slices, 1) * 10 * max(steps, 1)


@pytest.mark.parametrize("rungs,rounds", [(0, 0), (3, 4)])
def test_icm_ledger_counts_both_ladders(rungs, rounds):
    with qv.Sim.square_lattice(4, seed=1) as sim:
        before = sim.updates
        sim.icm(rungs=rungs, rounds=rounds, beta_min=0.5, beta_max=2.0)
        assert sim.updates - before == 2 * max(rungs, 2) * max(rounds, 1) * 16


@pytest.mark.parametrize("method", sorted(SEARCHES))
def test_same_seed_same_result(method):
    p, _ = make(10, 11, method != "icm", False)
    with p.sim(seed=5) as a, p.sim(seed=5) as b:
        assert run(a, method) == run(b, method)


@pytest.mark.parametrize("method", sorted(SEARCHES))
def test_result_is_a_frozen_copy(method):
    with qv.Sim.square_lattice(3, J=-1.0, seed=2) as sim:
        res = run(sim, method)
        kept = res.state.copy()
        sim.spins = -sim.spins
        np.testing.assert_array_equal(res.state, kept)
        assert not res.state.flags.writeable
        with pytest.raises(Exception):
            res.energy = 0.0
        assert pickle.loads(pickle.dumps(res)) == res


# ---- refusals ---------------------------------------------------------------

def test_icm_refuses_a_field_and_changes_nothing():
    p = qv.Ising([0.0, 0.0, 0.25, 0.0], {(0, 1): 1.0, (1, 2): -1.0, (2, 3): 1.0})
    with p.sim(seed=1) as sim:
        spins, updates = sim.spins, sim.updates
        with pytest.raises(ValueError, match="spin 2 has a field"):
            sim.icm()
        np.testing.assert_array_equal(sim.spins, spins)
        assert sim.updates == updates


@pytest.mark.parametrize("beta_min,beta_max", [
    (float("nan"), 1.0), (0.1, float("nan")), (0.0, 1.0), (-1.0, 1.0), (1.0, 1.0), (2.0, 1.0)])
def test_icm_refuses_a_bad_beta_range(beta_min, beta_max):
    with qv.Sim.square_lattice(3) as sim, pytest.raises(ValueError):
        sim.icm(beta_min=beta_min, beta_max=beta_max)


@pytest.mark.parametrize("kwargs", [
    dict(beta=0.0), dict(beta=-1.0), dict(beta=float("nan")), dict(gamma_start=0.0, gamma_end=0.0),
    dict(gamma_start=float("nan")), dict(gamma_end=float("nan")), dict(gamma_end=-0.5),
    dict(gamma_start=1.0, gamma_end=2.0)])
def test_sqa_refuses_bad_arguments(kwargs):
    with qv.Sim.square_lattice(3) as sim:
        spins = sim.spins
        with pytest.raises(ValueError):
            sim.sqa(**{**SEARCHES["sqa"], **kwargs})
        np.testing.assert_array_equal(sim.spins, spins)


@pytest.mark.parametrize("method,kwargs", [
    ("sqa", dict(slices=2**32 - 1, steps=1)), ("icm", dict(rungs=2**32 - 1, rounds=1))])
def test_too_much_to_hold_is_a_memory_error(method, kwargs):
    with qv.Sim.square_lattice(64) as sim:
        spins = sim.spins
        with pytest.raises(MemoryError):
            run(sim, method, **kwargs)
        np.testing.assert_array_equal(sim.spins, spins)


@pytest.mark.parametrize("method,kwargs,error", [
    ("icm", dict(rungs=2**32), OverflowError), ("icm", dict(rounds=-1), OverflowError),
    ("tabu", dict(iterations=2**32), OverflowError), ("tabu", dict(tenure=-1), OverflowError),
    ("tabu", dict(stall=2**40), OverflowError), ("bls", dict(iterations=-5), OverflowError),
    ("hfs", dict(size=2**32), OverflowError), ("sqa", dict(slices=2**32), OverflowError),
    ("sqa", dict(steps=-1), OverflowError), ("branch", dict(node_budget=2**64), OverflowError),
    ("branch", dict(node_budget=-1), OverflowError), ("tabu", dict(iterations=1.5), TypeError),
    ("bls", dict(iterations=True), TypeError), ("icm", dict(beta_min=None), TypeError)])
def test_arguments_that_do_not_fit(method, kwargs, error):
    with qv.Sim.square_lattice(3) as sim, pytest.raises(error):
        run(sim, method, **kwargs)


@pytest.mark.parametrize("method", sorted(SEARCHES))
def test_closed_sim_raises(method):
    sim = qv.Sim.square_lattice(3)
    sim.close()
    with pytest.raises(qv.ClosedError):
        run(sim, method)
