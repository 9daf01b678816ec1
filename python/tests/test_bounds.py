"""Exact elimination, ground-energy bounds and cuts against enumeration."""
import numpy as np
import pytest

import quorvel as qv
import truth
from quorvel import _check, capi

PROBLEMS = [(seed, fields, integer) for seed in (1, 2, 3) for fields in (True, False)
            for integer in (False, True)]


def make(n, seed, fields=True, integer=False, density=0.5):
    h, r, c, v, states, e = truth.enumerated_problem(n, density, seed, fields, integer)
    return qv.Ising(h, (r, c, v)), states, e


def complete(n, value=1.0):
    r, c = np.triu_indices(n, 1)
    return qv.Ising(np.zeros(n), (r, c, np.full(len(r), value)))


def grid(width, height, periodic, seed, weights=(-2.0, -1.0, 1.0, 2.0)):
    """Random integer couplings on a grid: (Ising, rows, cols, vals, enumerated cut weights)."""
    r, c = truth.grid_edges(width, height, periodic)
    v = np.random.default_rng(seed).choice(weights, size=len(r))
    cuts = truth.cut_weights(r, c, v, truth.all_states(width * height))
    return qv.Ising(np.zeros(width * height), (r, c, v)), r, c, v, cuts


# ---- exact elimination ---------------------------------------------------------

@pytest.mark.parametrize("seed,fields,integer", PROBLEMS)
def test_exact_ground_is_the_enumerated_minimum(seed, fields, integer):
    p, states, e = make(11, seed, fields, integer)
    with p.sim(seed=seed) as sim:
        spins = sim.spins
        energy, state = sim.exact_ground()
        assert energy == pytest.approx(e.min(), abs=1e-9)
        assert state.dtype == np.int8 and state.shape == (11,)
        assert p.energy(state) == pytest.approx(e.min(), abs=1e-9)
        np.testing.assert_array_equal(sim.spins, spins)  # the Sim is not changed


def test_exact_ground_ties_resolve_to_minus_one():
    p = qv.Ising(np.zeros(4), {(0, 1): 0.0, (2, 3): 0.0})
    with p.sim() as sim:
        energy, state = sim.exact_ground()
        assert energy == 0.0
        np.testing.assert_array_equal(state, -np.ones(4))


@pytest.mark.parametrize("beta", [-0.7, 0.0, 0.5, 2.0])
@pytest.mark.parametrize("seed,fields,integer", PROBLEMS[:4])
def test_exact_log_z_against_enumeration(beta, seed, fields, integer):
    p, _, e = make(10, seed, fields, integer)
    with p.sim() as sim:
        assert sim.exact_log_z(beta) == pytest.approx(truth.log_z(e, beta), rel=1e-10, abs=1e-10)


@pytest.mark.parametrize("beta", [0.4, 1.3])
@pytest.mark.parametrize("seed,fields,integer", PROBLEMS[:4])
def test_exact_marginals_against_enumeration(beta, seed, fields, integer):
    p, states, e = make(10, seed, fields, integer)
    with p.sim() as sim:
        got = sim.exact_marginals(beta)
        assert got.dtype == np.float64 and got.shape == (10,)
        np.testing.assert_allclose(got, truth.marginals(states, e, beta), atol=1e-10)


@pytest.mark.parametrize("problem,width", [
    (qv.Ising(np.ones(5)), 0),
    (qv.Ising(np.zeros(8), (np.arange(7), np.arange(1, 8), np.ones(7))), 1),  # a path
    (complete(6), 5),
    (complete(5, 0.0), 4),  # zero couplings count as edges
])
def test_exact_width_of_known_graphs(problem, width):
    with problem.sim() as sim:
        assert sim.exact_width == width


@pytest.mark.parametrize("call", [
    lambda s, k: s.exact_ground(k), lambda s, k: s.exact_log_z(1.0, k),
    lambda s, k: s.exact_marginals(1.0, k)])
def test_too_wide_is_refused_and_the_width_itself_accepted(call):
    with complete(7).sim() as sim:
        with pytest.raises(ValueError, match="width 6, wider than width_limit = 5"):
            call(sim, 5)
        call(sim, 6)


def test_too_wide_on_a_large_graph_names_the_limit():
    with qv.Sim.square_lattice(17) as sim, pytest.raises(ValueError, match="width_limit = 3"):
        sim.exact_ground(3)


@pytest.mark.parametrize("call", [
    lambda s: s.exact_ground(50), lambda s: s.exact_log_z(1.0, 50),
    lambda s: s.exact_marginals(1.0, 50)])
def test_tables_too_large_to_hold(call):
    with complete(50).sim() as sim, pytest.raises(MemoryError):
        call(sim)


@pytest.mark.parametrize("call", [
    lambda s, b: s.exact_log_z(b), lambda s, b: s.exact_marginals(b)])
@pytest.mark.parametrize("beta", [float("nan"), float("inf"), -float("inf")])
def test_exact_refuses_a_non_finite_beta(call, beta):
    with qv.Sim.square_lattice(3) as sim, pytest.raises(ValueError):
        call(sim, beta)


# ---- lower bounds ---------------------------------------------------------------

@pytest.mark.parametrize("seed,fields,integer", PROBLEMS)
def test_every_bound_is_below_the_ground_energy(seed, fields, integer):
    p, _, e = make(10, seed, fields, integer)
    h, (_, _, v) = p.h, p.couplings()
    with p.sim(seed=seed) as sim:
        spins = sim.spins
        decoupled = sim.bound_decoupled()
        assert decoupled == pytest.approx(-np.abs(h).sum() - np.abs(v).sum(), abs=1e-9)
        assert sim.bound_odd_cycle(2) == decoupled
        bounds = [sim.bound_forest(k) for k in (0, 10, 100)]
        assert min(bounds) >= decoupled - 1e-9
        odd = [sim.bound_odd_cycle(k) for k in (3, 6, 10)]
        assert min(odd) >= decoupled - 1e-9
        bounds += odd + [sim.bound_sdp(sweeps, sd) for sweeps in (1, 100) for sd in (0, 9)]
        assert max(bounds) <= e.min() + 1e-9
        np.testing.assert_array_equal(sim.spins, spins)  # bounds keep nothing


def test_odd_cycle_of_a_frustrated_triangle_is_tight():
    p = qv.Ising(np.zeros(3), {(0, 1): -1.0, (1, 2): -1.0, (0, 2): -1.0})
    e = p.energy(truth.all_states(3))
    with p.sim() as sim:
        assert sim.bound_odd_cycle(3) == pytest.approx(e.min())
        assert sim.bound_odd_cycle(2) == pytest.approx(-3.0)


@pytest.mark.parametrize("seed", [1, 2])
def test_forest_bound_is_exact_on_a_tree(seed):
    rng = np.random.default_rng(seed)
    n = 10
    rows = np.array([rng.integers(0, k) for k in range(1, n)])
    p = qv.Ising(np.zeros(n), (rows, np.arange(1, n), rng.normal(size=n - 1)))
    with p.sim() as sim:
        assert sim.bound_forest(0) == pytest.approx(p.energy(truth.all_states(n)).min(), abs=1e-9)


def test_sdp_bound_same_seed_same_value_and_sim_seed_by_default():
    p, _, _ = make(12, 4)
    with p.sim(seed=21) as sim:
        assert sim.bound_sdp(50, 3) == sim.bound_sdp(50, 3)
        assert sim.bound_sdp(50) == sim.bound_sdp(50, seed=21)


def test_sdp_matrices_too_large_to_hold():
    with qv.Sim.square_lattice(1000) as sim, pytest.raises(MemoryError):
        sim.bound_sdp(1)


# ---- hyperplane rounding ----------------------------------------------------------

@pytest.mark.parametrize("seed,fields,integer", PROBLEMS)
def test_gw_round_cut_is_the_spins_cut(seed, fields, integer):
    p, states, e = make(10, seed, fields, integer)
    r, c, v = p.couplings()
    with p.sim(seed=seed) as sim:
        assert not sim.gw_guaranteed  # before any rounding
        cut = sim.gw_round(20)
        assert cut == pytest.approx(truth.cut_weights(r, c, v, sim.spins[None])[0], abs=1e-9)
        assert cut <= truth.cut_weights(r, c, v, states).max() + 1e-9
        assert sim.energy >= e.min() - 1e-9
        if not fields:
            assert sim.energy == pytest.approx(-v.sum() - 2 * cut, abs=1e-9)


@pytest.mark.parametrize("weights,h,guaranteed", [
    ((-1.0, -2.0, 0.0), 0.0, True), ((-1.0, 0.5), 0.0, False), ((-1.0, -2.0), 0.25, False)])
def test_gw_guaranteed_only_for_plain_max_cut(weights, h, guaranteed):
    r, c = truth.grid_edges(3, 3, False)
    v = np.resize(np.array(weights), len(r))
    with qv.Ising(np.full(9, h), (r, c, v)).sim() as sim:
        sim.gw_round(5)
        assert sim.gw_guaranteed is guaranteed


def test_gw_round_same_seed_same_state():
    p, _, _ = make(12, 5)
    with p.sim() as a, p.sim() as b:
        assert a.gw_round(30, 4) == b.gw_round(30, 4)
        np.testing.assert_array_equal(a.spins, b.spins)


# ---- planar max-cut -----------------------------------------------------------------

@pytest.mark.parametrize("width,height,seed", [(3, 3, 1), (3, 4, 2), (4, 4, 3), (2, 5, 4)])
def test_planar_cut_is_the_enumerated_maximum_cut(width, height, seed):
    p, r, c, v, cuts = grid(width, height, False, seed)
    with p.sim() as sim:
        cut = sim.planar_cut()
        assert cut == pytest.approx(cuts.max())
        assert truth.cut_weights(r, c, v, sim.spins[None])[0] == pytest.approx(cut)
        assert sim.energy == pytest.approx(p.energy(truth.all_states(p.n)).min())
        assert sim.planar_faces == len(r) - p.n + 2  # Euler, connected planar graph
        assert sim.planar_odd_faces % 2 == 0 and sim.planar_odd_faces <= sim.planar_faces
        assert sim.planar_cut(-1.0) == pytest.approx(cuts.min())  # negated weights: minimum cut


def test_planar_cut_scale_makes_half_weights_whole():
    p, r, c, v, cuts = grid(3, 3, False, 5, weights=(-1.5, -0.5, 0.5, 1.0))
    with p.sim() as sim:
        with pytest.raises(qv.PlanarError, match="not an integer"):
            sim.planar_cut(1.0)
        assert sim.planar_cut(2.0) == pytest.approx(cuts.max())


K5 = complete(5, -1.0)
TRIANGLE_FIELD = qv.Ising([0.0, 0.5, 0.0], {(0, 1): -1.0, (1, 2): -1.0, (0, 2): -1.0})
TRIANGLE = qv.Ising(np.zeros(3), {(0, 1): -1.0, (1, 2): -1.0, (0, 2): 0.5})


@pytest.mark.parametrize("problem,scale,text", [
    (K5, 1.0, "no planar embedding"), (TRIANGLE_FIELD, 1.0, "field"),
    (TRIANGLE, 1.0, "not an integer"), (TRIANGLE, 0.0, "scale"),
    (TRIANGLE, float("nan"), "NaN"), (TRIANGLE, float("inf"), "not an integer")])
def test_planar_cut_refusals_carry_the_library_text(problem, scale, text):
    with problem.sim() as sim:
        if problem is TRIANGLE:  # a success first, which the refusal replaces
            sim.planar_cut(2.0)
            assert sim.planar_faces == 2
        spins = sim.spins
        with pytest.raises(qv.PlanarError, match=text) as err:
            sim.planar_cut(scale)
        assert str(err.value) == _check.text(capi.qv_planar_error, sim._ptr)
        np.testing.assert_array_equal(sim.spins, spins)
        assert (sim.planar_faces, sim.planar_odd_faces) == (0, 0)


# ---- toroidal bound -----------------------------------------------------------------

@pytest.mark.parametrize("width,height,seed,weights", [
    (3, 3, 1, (-1.0, 1.0)), (4, 4, 2, (-1.0, 1.0)), (4, 3, 3, (-1.0, 1.0)), (3, 5, 4, (-1.0, 1.0)),
    (4, 4, 5, (-1.0, -2.0)), (4, 4, 6, (-2.0, -3.0))])
def test_toroidal_bound_is_above_the_maximum_cut(width, height, seed, weights):
    p, r, c, v, cuts = grid(width, height, True, seed, weights)
    with p.sim() as sim:
        bound = sim.toroidal_bound()
        assert bound >= cuts.max() - 1e-9
        if max(weights) < 0 and width % 2 == 0 and height % 2 == 0:
            # every edge antiferromagnetic on a bipartite torus: cutting all is a cut
            assert sim.toroidal_attained
        if sim.toroidal_attained:
            assert bound == pytest.approx(cuts.max())
            assert truth.cut_weights(r, c, v, sim.spins[None])[0] == pytest.approx(bound)
        assert sim.toroidal_bound(-1.0) <= cuts.min() + 1e-9


@pytest.mark.parametrize("J", [1.0, -1.0])
def test_toroidal_bound_of_the_lattice_is_its_cut(J):
    r, c = truth.grid_edges(4, 4, True)
    cuts = truth.cut_weights(r, c, np.full(len(r), J), truth.all_states(16))
    with qv.Sim.square_lattice(4, J) as sim:
        assert sim.toroidal_bound() == pytest.approx(cuts.max())
        assert sim.toroidal_attained


RING = qv.Ising(np.zeros(8), (np.arange(8), (np.arange(8) + 1) % 8, -np.ones(8)))


@pytest.mark.parametrize("problem", [
    RING, K5, qv.Ising(np.eye(1, 9).ravel(), (*truth.grid_edges(3, 3, True), -np.ones(18)))])
def test_toroidal_bound_refusals(problem):
    with problem.sim() as sim:
        spins = sim.spins
        with pytest.raises(qv.PlanarError):
            sim.toroidal_bound()
        assert not sim.toroidal_attained
        np.testing.assert_array_equal(sim.spins, spins)


def test_toroidal_refusal_empties_what_was_kept():
    with qv.Sim.square_lattice(3, 1.0) as sim:
        sim.toroidal_bound()
        assert sim.toroidal_attained
        with pytest.raises(qv.PlanarError):
            sim.toroidal_bound(0.5)  # weights of 0.5 are not whole
        assert not sim.toroidal_attained


# ---- arguments and closed Sims -----------------------------------------------------------

CALLS = {
    "exact_ground": lambda s, **k: s.exact_ground(**k),
    "exact_log_z": lambda s, **k: s.exact_log_z(1.0, **k),
    "exact_marginals": lambda s, **k: s.exact_marginals(1.0, **k),
    "exact_width": lambda s: s.exact_width,
    "bound_decoupled": lambda s: s.bound_decoupled(),
    "bound_forest": lambda s, **k: s.bound_forest(**k),
    "bound_odd_cycle": lambda s, **k: s.bound_odd_cycle(**k),
    "bound_sdp": lambda s, **k: s.bound_sdp(**k),
    "gw_round": lambda s, **k: s.gw_round(**k),
    "gw_guaranteed": lambda s: s.gw_guaranteed,
    "planar_cut": lambda s, **k: s.planar_cut(**k),
    "planar_faces": lambda s: s.planar_faces,
    "planar_odd_faces": lambda s: s.planar_odd_faces,
    "toroidal_bound": lambda s, **k: s.toroidal_bound(**k),
    "toroidal_attained": lambda s: s.toroidal_attained,
}


@pytest.mark.parametrize("name,kwargs,error", [
    ("exact_ground", dict(width_limit=2**32), OverflowError),
    ("exact_log_z", dict(width_limit=-1), OverflowError),
    ("exact_marginals", dict(width_limit=2.0), TypeError),
    ("bound_forest", dict(iterations=2**32), OverflowError),
    ("bound_odd_cycle", dict(max_len=-1), OverflowError),
    ("bound_sdp", dict(sweeps=2**32), OverflowError), ("bound_sdp", dict(seed=2**64), OverflowError),
    ("bound_sdp", dict(seed=-1), OverflowError), ("gw_round", dict(rounds=-1), OverflowError),
    ("gw_round", dict(seed=1.0), TypeError), ("planar_cut", dict(scale=None), TypeError),
    ("toroidal_bound", dict(scale=True), TypeError)])
def test_arguments_that_do_not_fit(name, kwargs, error):
    with qv.Sim.square_lattice(3) as sim, pytest.raises(error):
        CALLS[name](sim, **kwargs)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_closed_sim_raises(name):
    sim = qv.Sim.square_lattice(3)
    sim.close()
    with pytest.raises(qv.ClosedError):
        CALLS[name](sim)
