"""Samples and certificate against numpy's statistics of the same draws, and
the staleness rule."""
import math
import pickle

import numpy as np
import pytest

import quorvel as qv
from truth import random_problem

H, ROWS, COLS, VALS = random_problem(7, 0.6, seed=21)
PROBLEM = qv.Ising(H, (ROWS, COLS, VALS))


@pytest.fixture(scope="module")
def draws():
    sim = PROBLEM.sim(beta=0.8, seed=4)
    d = sim.collect(3000, burn_in=50, thin=2)
    yield sim, d
    sim.close()


def test_states_and_energies(draws):
    sim, d = draws
    assert d.states.shape == (3000, 7) and d.states.dtype == np.int8 and len(d) == 3000
    assert np.all(np.abs(d.states) == 1)
    np.testing.assert_allclose(d.energies, PROBLEM.energy(d.states), atol=1e-12)
    assert d.best_energy == pytest.approx(d.energies.min(), abs=1e-12)


def test_estimates_have_numpy_means(draws):
    _, d = draws
    s = d.states.astype(float)
    for est, want in [(d.mean_energy, PROBLEM.energy(d.states).mean()), (d.magnetization, s.mean()),
                      (d.mean_spin(3), s[:, 3].mean()), (d.correlation(1, 5), (s[:, 1] * s[:, 5]).mean())]:
        assert isinstance(est, qv.Estimate)
        assert est.mean == pytest.approx(want, abs=1e-9)
        assert est.stderr > 0 and 1 <= est.ess <= 3000 and est.tau > 0
    assert d.mean_energy.tau == pytest.approx(d.chain_tau)


def test_distinct_and_degeneracy_count_the_states(draws):
    _, d = draws
    uniq, first = np.unique(d.states, axis=0, return_index=True)
    assert d.distinct == len(uniq)
    e = PROBLEM.energy(uniq)
    lowest = e.min()
    for tol in (0.0, -1.0, math.nan, 0.5, 2.0):
        t = tol if tol > 0 else 0.0
        assert d.degeneracy(tol) == int(np.sum(e <= lowest + t + 1e-12))


def test_index_refusals(draws):
    _, d = draws
    with pytest.raises(IndexError):
        d.mean_spin(7)
    with pytest.raises(IndexError):
        d.correlation(0, 7)
    with pytest.raises(OverflowError):
        d.mean_spin(2 ** 32)


def test_collect_refusals_change_nothing():
    with PROBLEM.sim(seed=1) as s:
        with pytest.raises(ValueError):
            s.collect(15)
        assert s.sweep(0) == 0
        with pytest.raises(OverflowError):
            s.collect(2 ** 32)
        d = s.collect(16, thin=0)  # thin 0 counts as 1
        assert s.sweep(0) == 16 and len(d) == 16


def test_a_later_collect_makes_unread_queries_stale():
    with PROBLEM.sim(seed=2) as s:
        a = s.collect(100)
        kept = a.distinct
        b = s.collect(100)
        assert a.distinct == kept  # read before: kept
        for query in (lambda: a.degeneracy(0.0), lambda: a.mean_spin(0), lambda: a.correlation(0, 1),
                      lambda: a.energies):
            with pytest.raises(qv.StaleError):
                query()
        assert a.states.shape == (100, 7)  # arrays are the package's own
        s.certify(16)
        with pytest.raises(qv.StaleError):
            b.mean_spin(0)
    with pytest.raises(qv.StaleError):
        b.distinct  # its Sim is closed


def test_samples_pickle_what_they_read():
    with PROBLEM.sim(seed=3) as s:
        d = s.collect(200)
        m0 = d.mean_spin(0)
        q = pickle.loads(pickle.dumps(d))
    assert np.array_equal(q.states, d.states)
    assert q.mean_spin(0) == m0 and q.mean_energy == d.mean_energy and q.certificate == d.certificate
    with pytest.raises(qv.StaleError):
        q.mean_spin(1)


def test_same_seed_same_draws():
    a, b = PROBLEM.sim(beta=0.5, seed=8), PROBLEM.sim(beta=0.5, seed=8)
    assert np.array_equal(a.collect(64).states, b.collect(64).states)
    a.close(), b.close()


def test_certificate_of_a_well_mixed_small_problem():
    with PROBLEM.sim(beta=0.5, seed=6) as s:
        c = s.certify(20000)
    assert isinstance(c, qv.Certificate)
    assert c.passed == (len(c.findings) == 0)
    lo, hi = c.beta_interval
    assert lo <= c.beta_eff <= hi and lo <= 0.5 <= hi
    assert c.tv is not None and c.floor is not None and c.tv < c.floor
    assert c.ess == pytest.approx(20000 / (2 * c.tau)) or c.ess == 1


def test_certificate_findings_are_the_library_texts():
    # 16 draws of 7 spins are too few: the floor is 1 or more
    with PROBLEM.sim(beta=0.5, seed=6) as s:
        c = s.certify(16)
    assert not c.passed and c.findings and all(isinstance(f, str) and f for f in c.findings)


def test_a_large_problem_has_no_total_variation():
    with qv.Sim.square_lattice(6, beta=0.3, seed=1) as s:
        c = s.certify(64)
    assert c.tv is None and c.floor is None
