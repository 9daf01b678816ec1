"""The GPU layout against the problem it was made from and the Sim's own
fields and energy; the shader text; the price table against the ledger."""
import math
import re

import numpy as np
import pytest

import quorvel as qv
from quorvel import capi

import truth
from layout_truth import layout_edges, layout_energy, layout_fields, real_slots


def _random(n, density, seed, integer=False):
    h, r, c, v = truth.random_problem(n, density, seed, fields=True, integer=integer)
    return qv.Ising(h, (r, c, v))


def _star(leaves, J):
    return qv.Ising(np.zeros(leaves + 1), {(0, j): J for j in range(1, leaves + 1)})


PROBLEMS = {
    "gaussian-10": lambda: _random(10, 0.5, 1),
    "pm1-12": lambda: _random(12, 0.3, 2, integer=True),
    "no-couplings": lambda: qv.Ising([0.5, -1.0, 0.0, 2.0, 0.25], {}),
    "star-0.1": lambda: _star(5, 0.1),
    "dense-7": lambda: _random(7, 1.0, 3),
    "one-spin": lambda: qv.Ising([0.3], {}),
}

# Sims whose problem is only known through the library: checked against their own fields and energy
SIMS = {
    "lattice-4": lambda: qv.Sim.square_lattice(4, seed=3),
    "lattice-5-J": lambda: qv.Sim.square_lattice(5, -0.7, seed=4),
    "q7-4x3": lambda: qv.Sim.q7(4, 3, 1.0, 0.5, seed=5),
    "pegasus-2": lambda: qv.Sim.pegasus(2, -1.0, seed=6),
    "zephyr-1-2": lambda: qv.Sim.zephyr(1, 2, 0.5, seed=7),
}
SIMS.update({name: (lambda make=make: make().sim(seed=8)) for name, make in PROBLEMS.items()})


@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_layout_holds_the_problem(name):
    p = PROBLEMS[name]()
    lay = p.sim(seed=1).gpu_layout()
    rows, cols, vals = p.couplings()
    n = p.n
    deg = np.bincount(np.concatenate([rows, cols]).astype(np.int64), minlength=n)
    k = max(1, int(deg.max()) if n else 1)
    assert lay.nbr.shape == (n, k) and lay.w.shape == (n, k) and lay.h.shape == (n,)
    assert (lay.nbr.dtype, lay.w.dtype, lay.h.dtype) == (np.uint32, np.float32, np.float32)
    np.testing.assert_array_equal(lay.h, p.h.astype(np.float32))
    r, c, w = layout_edges(lay)
    np.testing.assert_array_equal(r, rows)
    np.testing.assert_array_equal(c, cols)
    np.testing.assert_array_equal(w.astype(np.float32), vals.astype(np.float32))
    mask = real_slots(lay)
    # each row: its neighbours first, then padding slots of weight 0 pointing at the row itself
    np.testing.assert_array_equal(mask.sum(axis=1), deg)
    assert all(not m[d:].any() for m, d in zip(mask, deg))
    assert np.all(lay.w[~mask] == 0)
    # the coupling seen from both ends is the same
    for i, j, wij in zip(r, c, w):
        assert lay.w[j][lay.nbr[j] == i][0] == np.float32(wij)


@pytest.mark.parametrize("name", sorted(SIMS))
def test_layout_fields_and_energy_match_the_sim(name):
    sim = SIMS[name]()
    lay = sim.gpu_layout()
    rng = np.random.default_rng(11)
    for _ in range(3):
        s = rng.choice(np.array([-1, 1], dtype=np.int8), size=sim.n)
        sim.spins = s
        scale = 1.0 + np.abs(lay.w).sum(axis=1) + np.abs(lay.h)
        f = layout_fields(lay, s)
        lib = np.array([sim.field(i) for i in range(sim.n)])
        assert np.all(np.abs(f - lib) <= 1e-6 * scale)
        e = layout_energy(lay, s)
        assert abs(e - sim.energy) <= 1e-6 * (1.0 + scale.sum())


@pytest.mark.parametrize("name", sorted(SIMS))
def test_classes_are_a_proper_colouring_of_every_vertex(name):
    sim = SIMS[name]()
    lay = sim.gpu_layout()
    n = sim.n
    assert lay.classes, "a layout has at least one colour class"
    seen = np.concatenate(lay.classes).astype(np.int64)
    np.testing.assert_array_equal(np.sort(seen), np.arange(n))
    rows, cols, _ = layout_edges(lay)
    colour = np.empty(n, dtype=np.int64)
    for c, members in enumerate(lay.classes):
        assert members.dtype == np.uint32
        assert np.all(np.diff(members.astype(np.int64)) > 0), "class vertices ascend"
        colour[members] = c
    assert not np.any(colour[rows] == colour[cols]), "two neighbours share a colour"


def test_layout_of_no_spins():
    lay = qv.Sim.square_lattice(0).gpu_layout()
    assert lay.nbr.shape[0] == 0 and lay.w.shape[0] == 0 and lay.h.shape == (0,)
    assert lay.nbr.shape[1] >= 1
    assert sum(len(c) for c in lay.classes) == 0


def test_layout_is_a_copy_that_outlives_the_sim():
    sim = _random(9, 0.6, 4).sim(seed=2)
    first = sim.gpu_layout()
    want = [a.copy() for a in (first.nbr, first.w, first.h)]
    first.nbr[:] = 0
    first.w[:] = 7.0
    first.h[:] = 7.0
    for cls in first.classes:
        cls[:] = 0
    again = sim.gpu_layout()
    for got, ref in zip((again.nbr, again.w, again.h), want):
        np.testing.assert_array_equal(got, ref)
    assert sorted(np.concatenate(again.classes).tolist()) == list(range(9))
    sim.close()
    np.testing.assert_array_equal(again.nbr, want[0])  # still readable after the Sim is freed


def test_layout_of_a_closed_sim_raises():
    sim = qv.Sim.square_lattice(3)
    sim.close()
    with pytest.raises(qv.ClosedError):
        sim.gpu_layout()


# ---- shader ------------------------------------------------------------------

def test_shader_is_the_whole_wgsl_text():
    text = qv.shader()
    assert isinstance(text, str) and text
    assert len(text.encode("utf-8")) == capi.qv_shader_len()
    assert re.search(r"@compute\s+@workgroup_size\(\s*64\s*\)\s*fn\s+sweep\s*\(", text)
    for binding, name in enumerate(["P", "nbr", "w", "h", "cls", "spin", "dbg"]):
        assert re.search(rf"@binding\(\s*{binding}\s*\)[^;]*\b{name}\s*:", text), name
    assert qv.shader() == text


# ---- prices ------------------------------------------------------------------

def test_price_rows():
    rows = qv.prices()
    assert len(rows) == capi.qv_prices_count() == 3
    names = [r.name for r in rows]
    assert all(names) and len(set(names)) == len(names)
    for r in rows:
        assert r.source
        for x in (r.e_sample, r.e_read, r.e_write, r.reflash_hz_cap):
            assert x is None or (isinstance(x, float) and math.isfinite(x) and x > 0)
    # a figure the library leaves NaN (unstated) is None, never NaN passing as a number
    readers = (capi.qv_prices_e_sample, capi.qv_prices_e_read, capi.qv_prices_e_write,
               capi.qv_prices_reflash_hz_cap)
    for i, r in enumerate(rows):
        for got, read in zip(r[2:], readers):
            raw = read(i)
            assert (got is None) == math.isnan(raw)
            assert got is None or got == raw
    assert any(x is None for r in rows for x in r[2:])


def _q7_row():
    (row,) = [r for r in qv.prices() if "Q7" in r.name]
    return row


@pytest.mark.parametrize("sweeps,draws", [(5, 0), (0, 40), (3, 25)])
def test_the_q7_row_prices_the_ledger(sweeps, draws):
    # the ledger counts an update per spin per sweep and n reads per collected draw
    row = _q7_row()
    L = 3
    sim = qv.Sim.square_lattice(L, seed=9)
    if sweeps:
        sim.sweep(sweeps)
    if draws:
        sim.collect(draws)
    updates = sim.updates
    reads = draws * L * L
    want = reads * row.e_read + updates * row.e_sample
    assert updates >= sweeps * L * L
    assert sim.joules_q7 == pytest.approx(want, rel=1e-12)
