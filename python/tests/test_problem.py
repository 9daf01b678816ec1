"""Ising problems: every input form of J against the others, energies against
enumeration and against the library, and every refusal."""
import math
import pickle

import numpy as np
import pytest

import quorvel as qv
from truth import all_states, energies, random_problem

N = 6
H, ROWS, COLS, VALS = random_problem(N, 0.6, seed=3)


def dense_symmetric():
    J = np.zeros((N, N))
    J[ROWS, COLS] = VALS
    return J + J.T


def sparse(fmt, J):
    sp = pytest.importorskip("scipy.sparse")
    return getattr(sp, fmt + "_matrix")(J)


def split_dict():
    # each pair split over both orders, which add up
    return {**{(int(r), int(c)): 0.25 * v for r, c, v in zip(ROWS, COLS, VALS)},
            **{(int(c), int(r)): 0.75 * v for r, c, v in zip(ROWS, COLS, VALS)}}


def repeated_triple():
    # each pair given twice (once reversed), halves that add up
    r = np.concatenate([ROWS, COLS])
    c = np.concatenate([COLS, ROWS])
    return (r, c, np.concatenate([VALS / 2, VALS / 2]))


FORMS = {
    "dense symmetric": dense_symmetric,
    "dense upper": lambda: np.triu(dense_symmetric(), 1),
    "dense lower": lambda: np.tril(dense_symmetric(), -1),
    "sparse csr symmetric": lambda: sparse("csr", dense_symmetric()),
    "sparse coo upper": lambda: sparse("coo", np.triu(dense_symmetric(), 1)),
    "sparse csc lower": lambda: sparse("csc", np.tril(dense_symmetric(), -1)),
    "dict upper": lambda: {(int(r), int(c)): v for r, c, v in zip(ROWS, COLS, VALS)},
    "dict split over both triangles": split_dict,
    "triple": lambda: (ROWS, COLS, VALS),
    "triple with repeats": repeated_triple,
}


@pytest.mark.parametrize("form", sorted(FORMS))
def test_every_form_gives_the_same_energies(form):
    p = qv.Ising(H, FORMS[form]())
    states = all_states(N)
    want = energies(H, ROWS, COLS, VALS, states)
    np.testing.assert_allclose(p.energy(states), want, rtol=0, atol=1e-12)
    r, c, v = p.couplings()
    assert np.all(r < c)
    key = r.astype(np.int64) * N + c
    assert np.all(np.diff(key) > 0)
    np.testing.assert_allclose(v, VALS[np.argsort(ROWS * N + COLS)], atol=1e-15)


@pytest.mark.parametrize("form", sorted(FORMS))
def test_the_library_computes_the_same_energies(form):
    p = qv.Ising(H, FORMS[form]())
    with p.sim(beta=1.0, seed=1) as sim:
        for s in all_states(N):
            sim.spins = s
            assert sim.energy == pytest.approx(p.energy(s), abs=1e-12)


def test_energy_of_one_state_is_a_float_and_of_many_an_array():
    p = qv.Ising(H, (ROWS, COLS, VALS))
    s = all_states(N)
    assert isinstance(p.energy(s[5]), float)
    assert p.energy(s[5]) == p.energy(s)[5]
    assert p.energy(s.astype(np.int64)).shape == (2 ** N,)


def test_symmetric_matrix_is_read_as_half_the_quadratic_form():
    J = dense_symmetric()
    p = qv.Ising(H, J)
    for s in all_states(N)[::7].astype(float):
        assert p.energy(s) == pytest.approx(-0.5 * s @ J @ s - H @ s, abs=1e-12)


def test_explicit_zero_couplings_of_a_triple_are_kept():
    p = qv.Ising([0, 0, 0], ([0, 1], [1, 2], [0.0, 1.5]))
    r, c, v = p.couplings()
    assert list(zip(r, c, v)) == [(0, 1, 0.0), (1, 2, 1.5)]


REFUSALS = [
    ("nonzero diagonal, dense", [0, 0], [[1.0, 0], [0, 0]], "diagonal"),
    ("nonzero diagonal, dict", [0, 0], {(1, 1): 2.0}, "diagonal"),
    ("nonzero diagonal, triple", [0, 0], ([0], [0], [1.0]), "diagonal"),
    ("neither symmetric nor triangular", [0, 0, 0], [[0, 1, 0], [2, 0, 0], [0, 0, 0]], "symmetric"),
    ("non-finite J, dense", [0, 0], [[0, math.nan], [math.nan, 0]], "finite"),
    ("non-finite J, dict", [0, 0], {(0, 1): math.inf}, "finite"),
    ("non-finite J, triple", [0, 0], ([0], [1], [math.nan]), "finite"),
    ("non-finite h", [0, math.inf], None, "finite"),
    ("index above n, dict", [0, 0], {(0, 2): 1.0}, "outside"),
    ("negative index, triple", [0, 0], ([-1], [1], [1.0]), "outside"),
    ("index above n, triple", [0, 0], ([0], [5], [1.0]), "outside"),
    ("shape mismatch", [0, 0, 0], np.zeros((2, 2)), "shape"),
    ("triple lengths differ", [0, 0], ([0, 0], [1], [1.0]), "length"),
    ("no spins", [], None, "at least one"),
    ("h not one-dimensional", [[0, 0]], None, "one-dimensional"),
    ("dict key not a pair", [0, 0], {0: 1.0}, "pairs"),
]


@pytest.mark.parametrize("case,h,J,words", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_name_what_is_wrong(case, h, J, words):
    with pytest.raises(ValueError, match=words):
        qv.Ising(h, J)


def test_sparse_matrix_neither_symmetric_nor_triangular_is_refused():
    m = sparse("csr", np.array([[0, 1.0, 0], [2.0, 0, 0], [0, 0, 0]]))
    with pytest.raises(ValueError, match="symmetric"):
        qv.Ising([0, 0, 0], m)


@pytest.mark.parametrize("bad", [[[1, 0, 1, 1, 1, 1]], [[2, 1, 1, 1, 1, 1]], [[0.5] * 6], np.ones((1, 5))])
def test_energy_refuses_states_that_are_not_pm1_or_of_the_wrong_width(bad):
    with pytest.raises(ValueError):
        qv.Ising(H, (ROWS, COLS, VALS)).energy(bad)


def test_problem_is_plain_data():
    p = qv.Ising(H, repeated_triple())
    q = pickle.loads(pickle.dumps(p))
    assert q == p and q.n == N
    assert all(np.array_equal(a, b) for a, b in zip(q.couplings(), p.couplings()))
    assert qv.Ising(H + 1, (ROWS, COLS, VALS)) != p
    with pytest.raises(ValueError):
        p.h[0] = 1.0  # read-only: a problem does not change under a Sim built from it
