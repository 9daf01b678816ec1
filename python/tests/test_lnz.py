"""ln Z estimates against ln Z enumerated over every state, and their refusals."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel as qv
import truth

LN2 = math.log(2.0)
U32 = 2**32 - 1


def problem(n, density, seed, integer=False, fields=True):
    """(Sim maker, exact ln Z at beta) of a random problem."""
    h, r, c, v = truth.random_problem(n, density, seed, fields=fields, integer=integer)
    e = truth.energies(h, r, c, v, truth.all_states(n))
    p = qv.Ising(h, (r, c, v))
    return p, e


def tree_problem(n, seed):
    """A random tree (each spin joined to one earlier spin) with fields."""
    rng = np.random.default_rng(seed)
    rows = np.array([rng.integers(0, j) for j in range(1, n)])
    cols = np.arange(1, n)
    vals = rng.normal(size=n - 1)
    h = rng.normal(scale=0.5, size=n)
    return qv.Ising(h, (rows, cols, vals)), truth.energies(h, rows, cols, vals, truth.all_states(n))


def full_ladder(beta, d):
    """The linear ladder (k*beta)/(d-1), then beta, as doubles."""
    k = np.arange(d - 1, dtype=np.float64)
    with np.errstate(over="ignore"):
        return np.append((k * beta) / float(d - 1), beta)


# ---- exact, mean field and Bethe -------------------------------------------

CASES = [  # n, density, problem seed, beta, integer
    (6, 0.5, 1, 1.0, False),
    (9, 0.4, 2, 0.3, False),
    (10, 0.7, 3, 2.0, True),
    (12, 0.3, 4, 1.2, False),
    (8, 1.0, 5, 0.0, False),
    (8, 1.0, 5, -0.0, True),
]


@pytest.mark.parametrize("n,density,seed,beta,integer", CASES)
def test_exact_equals_enumeration_and_mean_field_is_below(n, density, seed, beta, integer):
    p, e = problem(n, density, seed, integer)
    exact = truth.log_z(e, abs(beta))
    with p.sim(seed=7) as sim:
        assert sim.ln_z_exact(beta) == pytest.approx(exact, abs=1e-9)
        assert sim.ln_z_exact(beta) == pytest.approx(sim.exact_log_z(beta), abs=1e-12)
        mf = sim.ln_z_mean_field(beta)
        assert mf <= exact + 1e-9
        assert mf > exact - n * LN2 - abs(beta) * np.abs(e).max()  # a value, not garbage
        if beta == 0:
            assert mf == pytest.approx(n * LN2, abs=1e-9)
            assert sim.ln_z_bethe(beta) == pytest.approx(n * LN2, abs=1e-9)


@pytest.mark.parametrize("h,beta", [(0.7, 1.0), (-2.0, 0.5), (0.0, 3.0)])
def test_one_spin_mean_field_and_bethe_are_exact(h, beta):
    with qv.Ising([h], None).sim() as sim:
        want = math.log(2 * math.cosh(beta * h))
        assert sim.ln_z_mean_field(beta) == pytest.approx(want, abs=1e-12)
        assert sim.ln_z_bethe(beta) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("n,seed,beta", [(2, 0, 1.0), (7, 1, 0.8), (11, 2, 2.5), (14, 3, 1.0)])
def test_bethe_is_exact_on_a_tree(n, seed, beta):
    p, e = tree_problem(n, seed)
    with p.sim() as sim:
        assert sim.ln_z_bethe(beta) == pytest.approx(truth.log_z(e, beta), abs=1e-7)


def test_bethe_that_does_not_converge_raises():
    p, e = problem(8, 0.7, 36)
    with p.sim() as sim:
        with pytest.raises(ValueError, match="converge"):
            sim.ln_z_bethe(1.0)


def test_exact_refuses_a_too_wide_order():
    rng = np.random.default_rng(0)
    J = np.triu(rng.normal(size=(27, 27)), 1)
    with qv.Ising(np.zeros(27), J).sim() as sim:
        with pytest.raises(ValueError, match="wide"):
            sim.ln_z_exact(1.0)


# ---- sampled estimates -----------------------------------------------------

SAMPLED = [  # n, density, problem seed, beta, integer, Sim seed
    (10, 0.4, 1, 1.0, False, 3),
    (12, 0.3, 2, 0.7, True, 4),
    (9, 0.6, 3, 1.5, False, 5),
]


@pytest.mark.parametrize("n,density,pseed,beta,integer,seed", SAMPLED)
def test_ais_near_exact_with_its_bound_and_ess(n, density, pseed, beta, integer, seed):
    p, e = problem(n, density, pseed, integer)
    exact = truth.log_z(e, beta)
    with p.sim(seed=seed) as sim:
        assert sim.ais_ess is None and sim.ais_lower(0.5) is None
        spins = sim.spins
        est = sim.ln_z_ais(beta, chains=128)
        assert abs(est - exact) < 0.3
        assert 1.0 <= sim.ais_ess <= 128.0
        for delta in (0.5, 0.05, 1e-6):
            low = sim.ais_lower(delta)
            assert low == np.nextafter(est - math.log(1.0 / delta), -np.inf)
            assert low < est and low <= exact
        np.testing.assert_array_equal(sim.spins, spins)
        assert sim.ln_z_ais(beta, chains=128) == est  # seeded by the Sim's seed
    with p.sim(seed=seed + 100) as other:
        assert other.ln_z_ais(beta, chains=128) != est


@pytest.mark.parametrize("n,density,pseed,beta,integer,seed", SAMPLED)
def test_ti_bracket_holds_exact(n, density, pseed, beta, integer, seed):
    p, e = problem(n, density, pseed, integer)
    exact = truth.log_z(e, beta)
    with p.sim(seed=seed) as sim:
        spins = sim.spins
        t = sim.ln_z_ti(beta, samples=500)
        assert t.lower <= exact <= t.upper
        assert t.lower < t.mid < t.upper
        wide = sim.ln_z_ti(beta, samples=500, z=6.0)
        assert wide.mid == t.mid and wide.lower < t.lower and wide.upper > t.upper
        np.testing.assert_array_equal(sim.spins, spins)


@pytest.mark.parametrize("n,density,pseed,beta,integer,seed", SAMPLED)
def test_bar_within_its_errors(n, density, pseed, beta, integer, seed):
    p, e = problem(n, density, pseed, integer)
    exact = truth.log_z(e, beta)
    with p.sim(seed=seed) as sim:
        spins = sim.spins
        b = sim.ln_z_bar(beta, samples=500)
        assert 0 < b.err < 0.5
        # the error is a lower estimate of the spread (1.3 to 1.7 times it)
        assert abs(b.value - exact) < 6 * b.err
        np.testing.assert_array_equal(sim.spins, spins)


@pytest.mark.parametrize("n,density,pseed,beta,integer,seed", SAMPLED)
def test_popanneal_within_its_errors_and_keeps_its_best_state(n, density, pseed, beta, integer, seed):
    p, e = problem(n, density, pseed, integer)
    exact = truth.log_z(e, beta)
    with p.sim(seed=seed) as sim:
        beta0 = sim.beta
        r = sim.popanneal(200, 2, beta, 50)
        assert abs(r.ln_z - exact) < 5 * r.stderr
        assert 1.0 <= r.rho < 0.2 * 200
        assert sim.beta == beta0
        assert sim.popanneal(200, 2, beta, 50) == r
        # the spins are the best state seen: at a cold beta, the ground state
        cold = sim.popanneal(100, 2, 4.0, 40)
        assert p.energy(sim.spins) == pytest.approx(e.min(), abs=1e-9)
        assert math.isfinite(cold.ln_z)


def test_popanneal_documented_nans():
    p, e = problem(8, 0.5, 1)
    with p.sim() as sim:
        few = sim.popanneal(5, 1, 1.0, 4)  # fewer than 8 families: no error
        assert math.isfinite(few.ln_z) and math.isnan(few.stderr)
        flat = sim.popanneal(50, 1, 0.0, 3)  # beta 0: ln Z stays n ln 2
        assert flat.ln_z == 8 * LN2
    with qv.Sim.square_lattice(0) as empty:  # no spins: not anchored
        r = empty.popanneal(10, 1, 1.0, 2)
        assert math.isnan(r.ln_z) and math.isnan(r.stderr) and r.rho == 1.0


def test_ti_bracket_is_nan_where_a_rung_error_is_unknown():
    p, _ = problem(8, 0.5, 2)
    with p.sim() as sim:
        few = sim.ln_z_ti(1.0, samples=10)  # fewer than 16 draws per rung
        assert math.isnan(few.lower) and math.isnan(few.upper) and math.isfinite(few.mid)
        assert math.isnan(sim.ln_z_bar(1.0, samples=10).err)
    with qv.Sim.square_lattice(4, beta=2.0, seed=1) as cold:  # top rungs stuck in the ground state
        t = cold.ln_z_ti(2.0, z=1.0)
        assert math.isnan(t.lower) and math.isnan(t.upper)
        assert abs(t.mid - cold.ln_z_exact(2.0)) < 0.5


# ---- the ladder: refused exactly where it does not increase strictly -------

TINY = math.ulp(0.0)


@pytest.mark.parametrize("beta,rungs", [
    (TINY, 2), (TINY, 3), (2 * TINY, 3), (2 * TINY, 4), (999 * TINY, 1000), (998 * TINY, 1000),
    (1e308, 3), (1e308, 4), (1e-300, 5000), (2.2250738585072014e-308, 4096),
])
def test_ladder_refused_exactly_when_it_repeats_or_overflows(beta, rungs):
    lad = full_ladder(beta, rungs)
    increases = bool(np.all(lad[1:] > lad[:-1]))
    with qv.Ising([0.5, -0.3], {(0, 1): 1.0}).sim(seed=1) as sim:
        calls = [lambda: sim.ln_z_ais(beta, rungs, 1, 1),
                 lambda: sim.ln_z_ti(beta, rungs, 1, 4),
                 lambda: sim.ln_z_bar(beta, rungs, 1, 4)]
        for call in calls:
            if increases:
                call()
            else:
                with pytest.raises(ValueError, match="increase strictly"):
                    call()


# ---- refusals --------------------------------------------------------------

POSITIVE_ONLY = ["ln_z_ais", "ln_z_ti", "ln_z_bar"]
NOT_NEGATIVE = ["ln_z_mean_field", "ln_z_bethe", "ln_z_exact"]
BAD_BETA = [math.nan, math.inf, -math.inf, -1.0, -1e-300]


def call(sim, name, beta):
    if name == "popanneal":
        return sim.popanneal(4, 1, beta, 2)
    if name in POSITIVE_ONLY:
        return getattr(sim, name)(beta, 2, 1, 4) if name != "ln_z_ais" else sim.ln_z_ais(beta, 2, 1, 1)
    return getattr(sim, name)(beta)


@pytest.mark.parametrize("name", POSITIVE_ONLY + NOT_NEGATIVE + ["popanneal"])
@pytest.mark.parametrize("beta", BAD_BETA + [0.0, -0.0])
def test_beta_refusals(name, beta):
    with qv.Ising([0.5, -0.3], {(0, 1): 1.0}).sim() as sim:
        if beta == 0 and name not in POSITIVE_ONLY:
            assert math.isfinite(call(sim, name, beta)[0] if name == "popanneal" else call(sim, name, beta))
        else:
            with pytest.raises(ValueError, match="beta"):
                call(sim, name, beta)


@pytest.mark.parametrize("name", POSITIVE_ONLY + NOT_NEGATIVE + ["popanneal", "ais_lower"])
def test_closed_sim_raises(name):
    sim = qv.Ising([0.5, -0.3], {(0, 1): 1.0}).sim()
    sim.close()
    with pytest.raises(qv.ClosedError):
        if name == "ais_lower":
            sim.ais_lower(0.5)
        else:
            call(sim, name, 1.0)
    with pytest.raises(qv.ClosedError):
        sim.ais_ess


@pytest.mark.parametrize("name,args,kwargs,exc", [
    (name, args, kwargs, exc)
    for name, count in [("ln_z_ais", "chains"), ("ln_z_ti", "samples"), ("ln_z_bar", "samples")]
    for args, kwargs, exc in [
        ((1.0, 2**32), {}, OverflowError),
        ((1.0, -1), {}, OverflowError),
        ((1.0, 2, 2**32), {}, OverflowError),
        ((1.0,), {count: 2**32}, OverflowError),
        ((1.0,), {count: -3}, OverflowError),
        ((1.0, 2.5), {}, TypeError),
        ((True,), {}, TypeError),
    ]
])
def test_integer_arguments_overflow(name, args, kwargs, exc):
    with qv.Ising([0.5, -0.3], {(0, 1): 1.0}).sim() as sim:
        with pytest.raises(exc):
            getattr(sim, name)(*args, **kwargs)


@pytest.mark.parametrize("args", [(2**32, 1, 1.0, 1), (1, -1, 1.0, 1), (1, 1, 1.0, 2**32), (1, 1, "x", 1)])
def test_popanneal_argument_refusals(args):
    with qv.Ising([0.5, -0.3], {(0, 1): 1.0}).sim() as sim:
        with pytest.raises((OverflowError, TypeError)):
            sim.popanneal(*args)


@pytest.mark.parametrize("delta", [0.0, 1.0, -0.1, 1.5, math.nan])
def test_ais_lower_refuses_delta_outside_0_1(delta):
    with qv.Ising([0.5, -0.3], {(0, 1): 1.0}).sim() as sim:
        sim.ln_z_ais(1.0, 4, 1, 8)
        with pytest.raises(ValueError, match="delta"):
            sim.ais_lower(delta)


@pytest.mark.parametrize("name", ["ln_z_ti", "ln_z_bar"])
def test_ladder_draws_too_many_to_hold(name):
    with qv.Ising([0.5, -0.3], {(0, 1): 1.0}).sim() as sim:
        with pytest.raises(MemoryError):
            getattr(sim, name)(1.0, U32, 1, U32)


def test_population_too_large_to_hold():
    with qv.Sim.square_lattice(1024, seed=1) as sim:
        spins = sim.spins
        with pytest.raises(MemoryError):
            sim.popanneal(U32, 1, 1.0, 1)
        np.testing.assert_array_equal(sim.spins, spins)


@truth.needs_address_space_limit
def test_ais_chains_too_many_to_hold_under_an_address_space_limit():
    # The library sizes its refusals by the process's address-space limit
    # when that is below physical memory: a child under 3 GiB must refuse
    # 2^32 - 1 chains (32 GiB of log-weights) instead of running them.
    code = (
        "import resource\n"
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))\n"
        "import quorvel as qv\n"
        "sim = qv.Ising([0.5, -0.3], {(0, 1): 1.0}).sim()\n"
        "sim.ln_z_ais(1.0, 2, 1, 4)\n"
        "try:\n"
        "    sim.ln_z_ais(1.0, 2, 1, 2**32 - 1)\n"
        "except MemoryError:\n"
        "    print('refused', sim.ais_ess)\n"
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
               PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(qv.__file__))))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    # refused, and the estimate kept from the run before is unchanged (4 chains)
    word, ess = out.stdout.split()
    assert word == "refused" and 1.0 <= float(ess) <= 4.0
