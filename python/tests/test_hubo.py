"""Higher-order problems against numpy's -sum w prod s over every state."""
import math
import pickle

import numpy as np
import pytest

import quorvel as qv
from quorvel import _check, capi

import truth


def random_terms(n, degree, count, seed):
    """count distinct-variable terms of arity 1..degree, the top one at least once."""
    rng = np.random.default_rng(seed)
    terms = [(tuple(int(v) for v in rng.choice(n, degree, replace=False)), float(rng.normal()))]
    for _ in range(count - 1):
        k = int(rng.integers(1, degree + 1))
        terms.append((tuple(int(v) for v in rng.choice(n, k, replace=False)), float(rng.normal())))
    return terms


def hubo_of(n, terms):
    h = qv.Hubo(n)
    for variables, w in terms:
        h.add(variables, w)
    return h


def energies_of(h, states):
    out = []
    for s in states:
        h.spins = s
        out.append(h.energy)
    return np.array(out)


@pytest.mark.parametrize("degree, n, seed", [(3, 6, 1), (5, 7, 2), (6, 8, 3)])
def test_energy_on_every_state(degree, n, seed):
    terms = random_terms(n, degree, 12, seed)
    h = hubo_of(n, terms)
    states = truth.all_states(n)
    np.testing.assert_allclose(energies_of(h, states), truth.hubo_energies(terms, states),
                               rtol=1e-12, atol=1e-12)
    assert h.terms == len(terms) and h.n == n
    assert h.max_arity == max(len(v) for v, _ in terms) == degree
    assert h.ancillas_avoided == sum(max(len(v) - 2, 0) for v, _ in terms)


@pytest.mark.parametrize("degree, n, seed", [(3, 6, 4), (5, 7, 5)])
def test_delta_is_the_energy_change_of_one_flip(degree, n, seed):
    terms = random_terms(n, degree, 10, seed)
    h = hubo_of(n, terms)
    rng = np.random.default_rng(seed)
    for _ in range(5):
        s = rng.choice(np.array([-1, 1], dtype=np.int8), n)
        h.spins = s
        e = truth.hubo_energies(terms, s[None, :])[0]
        for i in range(n):
            f = s.copy()
            f[i] = -f[i]
            assert h.delta(i) == pytest.approx(truth.hubo_energies(terms, f[None, :])[0] - e, abs=1e-12)


def test_from_sim_has_the_sims_energy():
    hv, rows, cols, vals, states, e = truth.enumerated_problem(6, 0.6, 7)
    J = {(int(r), int(c)): float(v) for r, c, v in zip(rows, cols, vals)}
    with qv.Ising(hv, J).sim(seed=3) as sim:
        spins = sim.spins
        h = qv.Hubo.from_sim(sim)
    assert np.array_equal(h.spins, spins)
    np.testing.assert_allclose(energies_of(h, states), e, rtol=1e-12, atol=1e-12)
    assert h.max_arity == 2 and h.ancillas_avoided == 0


def test_anneal_against_the_enumerated_ground_energy():
    n = 8
    terms = random_terms(n, 4, 20, 11)
    ground = truth.hubo_energies(terms, truth.all_states(n)).min()
    h = hubo_of(n, terms)
    assert h.proposals == 0 and h.accepted == 0 and h.joules_q7 == 0.0
    best = h.anneal(0.1, 5.0, 30, 4, seed=9)
    assert best >= ground - 1e-12
    assert best == pytest.approx(truth.hubo_energies(terms, h.spins[None, :])[0], abs=1e-12)
    assert best == pytest.approx(h.energy, abs=1e-12)
    assert h.proposals == n * 30 * 4 and 0 < h.accepted <= h.proposals
    assert h.joules_q7 > 0
    again = hubo_of(n, terms)
    assert again.anneal(0.1, 5.0, 30, 4, seed=9) == best and np.array_equal(again.spins, h.spins)


def test_default_anneal_finds_the_ground_of_a_small_problem():
    n = 7
    terms = random_terms(n, 5, 14, 12)
    ground = truth.hubo_energies(terms, truth.all_states(n)).min()
    h = hubo_of(n, terms)
    assert h.anneal() == pytest.approx(ground, abs=1e-12)


def test_read_into_copies_the_spins():
    h = hubo_of(5, [((0, 1, 2), 1.0)])
    s = np.array([1, -1, 1, -1, -1], dtype=np.int8)
    h.spins = s
    out = np.zeros(5, dtype=np.int8)
    assert h.read_into(out) is out and np.array_equal(out, s)
    for bad in (np.zeros(4, dtype=np.int8), np.zeros(5, dtype=np.int64), np.zeros((5, 1), dtype=np.int8)):
        with pytest.raises(ValueError):
            h.read_into(bad)


def library_error(h):
    return _check.text(capi.qv_hubo_error, h._ptr)


HUBO_REFUSALS = [
    ("repeat-short", lambda h: h.add([1, 1], 1.0)),
    ("repeat-long", lambda h: h.add([0, 1, 2, 3, 1], 1.0)),
    ("empty", lambda h: h.add([], 1.0)),
    ("nan-weight", lambda h: h.add([0, 1], math.nan)),
    ("inf-weight-long", lambda h: h.add([0, 1, 2, 3, 4], math.inf)),
    ("ladder", lambda h: h.anneal(2.0, 1.0, 10, 1)),
]


@pytest.mark.parametrize("call", [c[1] for c in HUBO_REFUSALS], ids=[c[0] for c in HUBO_REFUSALS])
def test_refusals_carry_the_library_text(call):
    h = qv.Hubo(6)
    h.add([0, 1, 2], 0.5)
    with pytest.raises(qv.HuboError) as err:
        call(h)
    assert str(err.value) == library_error(h) != ""
    assert capi.qv_hubo_vars(h._ptr) == 0 and h.terms == 1


OTHER_REFUSALS = [
    ("index", IndexError, lambda h: h.add([0, 6], 1.0)),
    ("index-long", IndexError, lambda h: h.add([0, 1, 2, 3, 4, 6], 1.0)),
    ("index-overflow", OverflowError, lambda h: h.add([2 ** 32], 1.0)),
    ("negative-index", OverflowError, lambda h: h.add([-1], 1.0)),
    ("delta-index", IndexError, lambda h: h.delta(6)),
    ("spins-length", ValueError, lambda h: setattr(h, "spins", [1] * 5)),
    ("spins-values", ValueError, lambda h: setattr(h, "spins", [1, 0, 1, 1, 1, 1])),
    ("seed-overflow", OverflowError, lambda h: h.anneal(seed=2 ** 64)),
    ("weight-type", TypeError, lambda h: h.add([0], "1")),
]


@pytest.mark.parametrize("exc, call", [c[1:] for c in OTHER_REFUSALS], ids=[c[0] for c in OTHER_REFUSALS])
def test_argument_refusals(exc, call):
    h = qv.Hubo(6)
    with pytest.raises(exc):
        call(h)
    assert h.terms == 0 and np.array_equal(h.spins, np.ones(6, dtype=np.int8))


@pytest.mark.parametrize("n, exc", [(0, ValueError), (2 ** 32, OverflowError), (-1, OverflowError)])
def test_size_refusals(n, exc):
    with pytest.raises(exc):
        qv.Hubo(n)


def test_closed_hubo():
    h = qv.Hubo(3)
    h.close()
    for call in (lambda: h.energy, lambda: h.add([0], 1.0), lambda: h.spins, h.anneal,
                 lambda: pickle.dumps(h)):
        with pytest.raises(qv.ClosedError):
            call()


def test_from_sim_takes_only_a_sim():
    with pytest.raises(TypeError):
        qv.Hubo.from_sim(qv.Hubo(3))


def test_pickle_rebuilds_terms_and_spins():
    n = 7
    terms = random_terms(n, 5, 10, 21)
    h = hubo_of(n, terms)
    h.anneal(seed=4)
    g = pickle.loads(pickle.dumps(h))
    assert np.array_equal(g.spins, h.spins) and g.terms == h.terms and g.energy == h.energy
    states = truth.all_states(n)
    np.testing.assert_array_equal(energies_of(g, states), energies_of(h, states))
    assert g.proposals == 0  # counters describe runs, not the problem


def test_hubo_from_sim_refuses_to_pickle():
    with qv.Sim.square_lattice(3) as sim:
        h = qv.Hubo.from_sim(sim)
    with pytest.raises(TypeError, match="from_sim"):
        pickle.dumps(h)
