"""The Sim: state, chain calls, constructors, refusals, closed handles and
threads."""
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorvel as qv
from truth import all_states, boltzmann, energies, needs_address_space_limit, random_problem

H, ROWS, COLS, VALS = random_problem(8, 0.5, seed=11)
PROBLEM = qv.Ising(H, (ROWS, COLS, VALS))

# The 3-p-bit AND gate: C = A AND B in its four lowest states.
AND_J = [[0, -1, 2], [-1, 0, 2], [2, 2, 0]]
AND_H = [1, 1, -2]


@pytest.fixture
def sim():
    with PROBLEM.sim(beta=0.7, seed=5) as s:
        yield s


def test_state_reads_match_the_problem(sim):
    s = sim.spins
    assert s.dtype == np.int8 and s.shape == (8,) and set(np.unique(s)) <= {-1, 1}
    assert sim.n == 8 and sim.beta == 0.7 and sim.seed == 5
    assert sim.energy == pytest.approx(PROBLEM.energy(s), abs=1e-12)
    assert sim.magnetization == pytest.approx(s.mean())
    J = np.zeros((8, 8))
    J[ROWS, COLS] = VALS
    J += J.T
    for i in range(8):
        assert sim.field(i) == pytest.approx(H[i] + J[i] @ s, abs=1e-12)
    assert sim.ground_energy is None
    assert sim.problem is PROBLEM


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, float])
def test_spins_take_any_integer_dtype_holding_pm1(sim, dtype):
    want = np.array([1, -1, 1, 1, -1, -1, 1, -1])
    sim.spins = want.astype(dtype)
    assert np.array_equal(sim.spins, want)


@pytest.mark.parametrize("bad", [
    [1, -1, 1, 1, -1, -1, 1],          # short
    [1, -1, 1, 1, -1, -1, 1, -1, 1],   # long
    [1, -1, 1, 1, -1, -1, 1, 2],       # not ±1
    [1, -1, 1, 1, -1, -1, 1, 0],
    np.array([1, -1, 1, 1, -1, -1, 1, 255], dtype=np.int64),  # reads as -1 as a byte
    np.array([1, -1, 1, 1, -1, -1, 1, -1 + 2 ** 8], dtype=np.int64),
    [1.0, -1, 1, 1, -1, -1, 1, 0.5],
    [[1, -1, 1, 1, -1, -1, 1, -1]],    # two-dimensional
    ["a"] * 8,
])
def test_spins_refused_without_change(sim, bad):
    before = sim.spins
    with pytest.raises(ValueError):
        sim.spins = bad
    assert np.array_equal(sim.spins, before)


def test_field_index_checks(sim):
    with pytest.raises(IndexError):
        sim.field(8)
    with pytest.raises(OverflowError):
        sim.field(2 ** 32 + 1)  # would wrap to 1 as a C uint32
    with pytest.raises(OverflowError):
        sim.field(-1)
    with pytest.raises(TypeError):
        sim.field(1.0)


def test_nan_beta_is_refused_everywhere(sim):
    with pytest.raises(ValueError):
        sim.beta = math.nan
    assert sim.beta == 0.7
    for make in (lambda: PROBLEM.sim(beta=math.nan), lambda: qv.Sim.square_lattice(4, beta=math.nan),
                 lambda: qv.Sim.planted_frustrated(4, 2, beta=math.nan),
                 lambda: qv.Sim.planted_wishart(6, 0.5, beta=math.nan)):
        with pytest.raises(ValueError):
            make()


@pytest.mark.parametrize("make", [
    lambda: qv.Sim.square_lattice(65536),
    lambda: qv.Sim.square_lattice(4, math.inf),
    lambda: qv.Sim.planted_frustrated(2, 3),
    lambda: qv.Sim.planted_frustrated(4, 0),
    lambda: qv.Sim.planted_wishart(2, 0.5),
    lambda: qv.Sim.planted_wishart(6, 0.0),
    lambda: qv.Sim.planted_wishart(6, math.inf),
], ids=["L too big", "J not finite", "planted L < 3", "no loops", "wishart n < 3", "alpha 0", "alpha inf"])
def test_constructor_refusals(make):
    with pytest.raises(ValueError):
        make()


@pytest.mark.parametrize("make", [lambda: qv.Sim.square_lattice(4, seed=2 ** 64),
                                  lambda: qv.Sim.square_lattice(2 ** 32), lambda: PROBLEM.sim(seed=-1)])
def test_constructor_overflow(make):
    with pytest.raises(OverflowError):
        make()


def test_a_sim_cannot_be_made_directly():
    with pytest.raises(TypeError):
        qv.Sim()


@pytest.mark.parametrize("L,loops", [(4, 3), (6, 8)])
def test_planted_instances_know_their_ground_energy(L, loops):
    with qv.Sim.planted_frustrated(L, loops, beta=1.0, seed=3) as s:
        assert s.ground_energy == -2.0 * loops
        assert s.n == L * L
    with qv.Sim.planted_wishart(10, 0.5, seed=4) as s:
        g = s.ground_energy
        lowest = math.inf
        for state in all_states(10):
            s.spins = state
            lowest = min(lowest, s.energy)
        assert g is not None and lowest == pytest.approx(g, abs=1e-9)
    with qv.Sim.planted_frustrated(4, 3, seed=3) as s:
        lowest = math.inf
        for state in all_states(16):
            s.spins = state
            lowest = min(lowest, s.energy)
        assert lowest == -6.0


def test_square_lattice_energy_of_all_up_is_minus_twice_the_spins():
    with qv.Sim.square_lattice(5, 1.5) as s:
        s.spins = np.ones(25)
        assert s.energy == -2 * 1.5 * 25
        assert s.magnetization == 1.0
    with qv.Sim.square_lattice(0) as s:
        assert s.n == 0 and s.spins.shape == (0,)


CLOSED_CALLS = [
    lambda s: s.n, lambda s: s.spins, lambda s: s.energy, lambda s: s.magnetization,
    lambda s: s.field(0), lambda s: s.sweep(1), lambda s: s.anneal(0.1, 1.0, 2, 1),
    lambda s: s.collect(16), lambda s: s.certify(16), lambda s: s.updates,
    lambda s: s.ground_energy, lambda s: setattr(s, "beta", 1.0),
    lambda s: setattr(s, "spins", np.ones(8)), lambda s: s.threads_used, lambda s: s.joules_q7,
]


@pytest.mark.parametrize("call", CLOSED_CALLS)
def test_every_call_after_close_raises(call):
    s = PROBLEM.sim()
    s.close()
    with pytest.raises(qv.ClosedError):
        call(s)
    s.close()  # a second close does nothing
    assert s.closed


def test_with_block_closes():
    with PROBLEM.sim() as s:
        pass
    assert s.closed
    with pytest.raises(qv.ClosedError):
        s.energy


def test_sweeps_continue_the_chain_and_repeat_by_seed():
    a, b = PROBLEM.sim(seed=9), PROBLEM.sim(seed=9)
    assert a.sweep(3) == 3 and a.sweep(2) == 5 and a.sweep(0) == 5
    assert b.sweep(3) == 3 and b.sweep(2) == 5
    assert np.array_equal(a.spins, b.spins)
    assert a.updates == b.updates == 5 * 8
    a.close(), b.close()


def test_parallel_sweep_counts_and_threads():
    with qv.Sim.square_lattice(64, beta=0.3, seed=1) as s:
        assert s.threads_used == 0
        assert s.sweep(4, threads=2) == 4
        assert 1 <= s.threads_used <= 2
        assert s.sweep(2, threads=0) == 6
        assert s.updates == 6 * 64 * 64


def test_anneal_returns_the_energy_of_its_state_and_sets_beta(sim):
    e = sim.anneal(0.1, 3.0, 20, 5)
    assert e == sim.energy == pytest.approx(PROBLEM.energy(sim.spins), abs=1e-12)
    assert sim.beta == 3.0
    ground = energies(H, ROWS, COLS, VALS, all_states(8)).min()
    assert e >= ground - 1e-12


@pytest.mark.parametrize("args", [(0.0, 1.0, 10, 1), (1.0, 1.0, 10, 1), (2.0, 1.0, 10, 1), (0.1, 1.0, 1, 1),
                                  (0.1, 1.0, 10, 0), (math.nan, 1.0, 10, 1), (0.1, math.nan, 10, 1)])
def test_anneal_refusals_change_nothing(sim, args):
    before = sim.spins
    with pytest.raises(ValueError):
        sim.anneal(*args)
    assert np.array_equal(sim.spins, before) and sim.beta == 0.7


def test_anneal_reads_equal_single_anneals_for_any_thread_count():
    states, e = PROBLEM.anneal_reads(6, 0.1, 2.0, 8, 2, seed=40, threads=1)
    assert states.shape == (6, 8) and states.dtype == np.int8
    for k in range(6):
        with PROBLEM.sim(seed=40 + k) as s:
            assert s.anneal(0.1, 2.0, 8, 2) == e[k]
            assert np.array_equal(s.spins, states[k])
    for threads in (2, 3, 0):
        s2, e2 = PROBLEM.anneal_reads(6, 0.1, 2.0, 8, 2, seed=40, threads=threads)
        assert np.array_equal(s2, states) and np.array_equal(e2, e)
    np.testing.assert_allclose(PROBLEM.energy(states), e, atol=1e-12)
    with pytest.raises(OverflowError):
        PROBLEM.anneal_reads(2, 0.1, 2.0, 8, 2, seed=2 ** 64 - 1)
    with pytest.raises(ValueError):
        PROBLEM.anneal_reads(2, 2.0, 0.1, 8, 2)


@pytest.mark.parametrize("beta", [0.2, 0.6, 1.0, 3.0])
def test_onsager_against_the_closed_form(beta):
    bc = math.log(1 + math.sqrt(2)) / 2
    want = 0.0 if beta <= bc else (1 - math.sinh(2 * beta) ** -4) ** 0.125
    assert qv.onsager(beta) == pytest.approx(want, rel=1e-12, abs=0)
    assert qv.onsager(-beta) == qv.onsager(beta)
    assert math.isnan(qv.onsager(math.nan))


def test_onsager_against_a_64_lattice_after_equilibration():
    beta = 0.6
    with qv.Sim.square_lattice(64, beta=beta, seed=2) as s:
        s.spins = np.ones(64 * 64)
        s.sweep(200)
        d = s.collect(200, thin=2)
        m = np.abs(d.states.mean(axis=1)).mean()
        assert m == pytest.approx(qv.onsager(beta), abs=0.01)


def test_and_gate_draws_follow_the_exact_boltzmann_distribution():
    p = qv.Ising(AND_H, AND_J)
    states = all_states(3)
    e = p.energy(states)
    a, b, c = states.T
    gate = c == np.where((a == 1) & (b == 1), 1, -1)
    assert np.all(e[gate] == -3) and np.all(e[~gate] >= 1)
    exact = boltzmann(e, 1.0)
    with p.sim(beta=1.0, seed=7) as s:
        d = s.collect(100_000)
    index = ((d.states + 1) // 2).astype(int) @ np.array([4, 2, 1])
    freq = np.bincount(index, minlength=8) / len(index)
    tv = 0.5 * np.abs(freq - exact).sum()
    assert tv < 0.02
    assert d.certificate.tv == pytest.approx(tv, abs=1e-9)
    # each probability within 5 of its errors at the chain's effective size
    err = np.sqrt(exact * (1 - exact) / d.certificate.ess)
    assert np.all(np.abs(freq - exact) <= 5 * err + 1e-4)


def test_two_threads_on_two_sims_give_the_serial_results():
    def run(seed, out):
        with qv.Sim.square_lattice(32, beta=0.4, seed=seed) as s:
            s.sweep(50)
            out[seed] = s.spins

    serial, threaded = {}, {}
    for seed in (1, 2):
        run(seed, serial)
    ts = [threading.Thread(target=run, args=(seed, threaded)) for seed in (1, 2)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert all(np.array_equal(serial[k], threaded[k]) for k in (1, 2))


def test_two_threads_on_one_sim_take_turns():
    with qv.Sim.square_lattice(16, beta=0.4, seed=3) as s:
        def work():
            for _ in range(50):
                s.sweep(2)
                s.energy
        ts = [threading.Thread(target=work) for _ in range(4)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        assert s.sweep(0) == 4 * 50 * 2
        assert s.updates == 400 * 256


def test_a_closed_sim_under_another_thread_raises_instead_of_crashing():
    s = qv.Sim.square_lattice(16, seed=1)
    errors = []

    def work():
        try:
            for _ in range(2000):
                s.sweep(1)
        except qv.ClosedError:
            errors.append("closed")

    t = threading.Thread(target=work)
    t.start()
    s.close()
    t.join()
    assert s.closed and (errors == ["closed"] or not t.is_alive())


def test_hardware_threads_is_at_least_one():
    assert qv.hardware_threads() >= 1


def test_a_live_sim_refuses_to_pickle():
    import pickle
    with PROBLEM.sim() as s:
        with pytest.raises(TypeError, match="problem"):
            pickle.dumps(s)


TOO_LARGE = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))
import numpy as np
import quorvel as qv
for make in (lambda: qv.Sim.square_lattice(40000), lambda: qv.Sim.planted_frustrated(40000, 1),
             lambda: qv.Ising([0.0] * 3).sim()):
    try:
        s = make()
    except MemoryError as e:
        print("MemoryError", e)
    else:
        print("built", s.n)
"""


@needs_address_space_limit
def test_a_problem_too_large_to_hold_raises_memory_error():
    out = subprocess.run([sys.executable, "-c", TOO_LARGE], capture_output=True, text=True, timeout=120,
                         env={**os.environ}).stdout.splitlines()
    assert out[0].startswith("MemoryError") and out[1].startswith("MemoryError")
    assert out[2] == "built 3"  # a small problem still builds under the limit
