"""The figure scripts of examples/python: the numbers each plots against
independent truth (enumeration, exact formulas, the library's documented
counts), and each script run as a program at a small size."""
import math

import numpy as np
import pytest

import quorvel as qv
from example_scripts import importable, load, needs, run
from truth import all_states, boltzmann, energies

and_gate = load("and_gate")
onsager = load("onsager")
traces = load("traces")

BETA_C = math.log(1 + math.sqrt(2)) / 2
needs_scipy = pytest.mark.skipif(not importable("scipy"),
                                 reason="scipy is not importable: the exact energy takes its elliptic integral")


def total_variation(p, q):
    return 0.5 * float(np.abs(np.asarray(p) - np.asarray(q)).sum())


# ---- the AND gate ------------------------------------------------------------

@pytest.mark.parametrize("beta,draws,seed", [(1.0, 20_000, 3), (0.5, 20_000, 4), (2.0, 30_000, 5)])
def test_and_gate_histogram(beta, draws, seed):
    d = and_gate.gate_data(draws=draws, beta=beta, seed=seed)
    J = np.array([[0, -1, 2], [-1, 0, 2], [2, 2, 0]], dtype=float)
    rows, cols = np.triu_indices(3, 1)
    states = all_states(3)
    e = energies([1, 1, -2], rows, cols, J[rows, cols], states)
    assert np.array_equal(d["states"], states)
    assert np.array_equal(d["energy"], e)
    # the truth table (+1 = true) holds the four lowest states, at -3
    a, b, c = (states[:, k] > 0 for k in range(3))
    assert np.all(e[c == (a & b)] == -3) and np.all(e[c != (a & b)] >= 1)
    assert np.allclose(d["exact"], boltzmann(e, beta), rtol=1e-12, atol=0)
    counts = d["frequency"] * d["draws"]
    assert d["draws"] == draws and np.allclose(counts, np.round(counts)) and counts.sum() == draws
    # the certificate's tv is the distance of these frequencies to the exact law
    assert d["tv"] == pytest.approx(total_variation(d["frequency"], boltzmann(e, beta)), abs=1e-12)
    assert d["tv"] < d["floor"]
    assert d["labels"][0] == "000" and d["labels"][5] == "101"


# ---- the lattice against the exact solution -----------------------------------

def energy_from_free_energy(beta, grid=512):
    """-d(ln Z / N)/d beta of the infinite lattice, by differentiating under
    Onsager's double integral ln Z / N = ln 2 + (1 / 8 pi^2) int int
    ln[cosh^2 2b - sinh 2b (cos t1 + cos t2)] (a periodic integrand, so the
    midpoint rule converges fast away from the critical point)."""
    t = (np.arange(grid) + 0.5) * 2 * math.pi / grid
    c = np.cos(t)[:, None] + np.cos(t)[None, :]
    ch, sh = math.cosh(2 * beta), math.sinh(2 * beta)
    d = (4 * ch * sh - 2 * ch * c) / (ch * ch - sh * c)
    return -d.mean() / 2


@needs_scipy
@pytest.mark.parametrize("beta", [0.05, 0.2, 0.3, 0.38, 0.5, 0.6, 0.8, 1.5])
def test_exact_energy_against_the_free_energy(beta):
    assert onsager.exact_energy_per_spin(beta) == pytest.approx(energy_from_free_energy(beta),
                                                                abs=1e-9)


@needs_scipy
@pytest.mark.parametrize("beta,want", [
    (BETA_C, -math.sqrt(2)),    # continuous through the critical point
    (-BETA_C, -math.sqrt(2)),   # depends on |beta|
    (20.0, -2.0),               # the ground state: two bonds per spin
    (0.0, 0.0),                 # infinite temperature
])
def test_exact_energy_known_values(beta, want):
    assert onsager.exact_energy_per_spin(beta) == pytest.approx(want, abs=1e-12)


@needs_scipy
def test_exact_energy_near_the_critical_point_and_small_beta():
    eps = np.array([1e-3, 1e-6, 1e-9])
    e = onsager.exact_energy_per_spin(np.concatenate([BETA_C - eps, BETA_C + eps]))
    assert np.all(np.isfinite(e)) and np.allclose(e, -math.sqrt(2), atol=2e-2)
    # high temperature: u = -2 tanh(beta) + O(beta^3)
    assert onsager.exact_energy_per_spin(1e-4) == pytest.approx(-2 * math.tanh(1e-4), rel=1e-6)
    assert np.array_equal(onsager.exact_energy_per_spin([0.3, 0.6]),
                          [onsager.exact_energy_per_spin(0.3), onsager.exact_energy_per_spin(0.6)])


def torus_truth(L, betas):
    """Exact <|m|> and <E>/N of the L x L torus (right and lower
    neighbours, J = 1) by enumeration."""
    rows = [x + L * y for y in range(L) for x in range(L)] * 2
    cols = [(x + 1) % L + L * y for y in range(L) for x in range(L)]
    cols += [x + L * ((y + 1) % L) for y in range(L) for x in range(L)]
    s = all_states(L * L)
    e = energies(np.zeros(L * L), np.array(rows), np.array(cols), np.ones(len(rows)), s)
    m = np.abs(s.mean(axis=1, dtype=np.float64))
    out = []
    for b in betas:
        p = boltzmann(e, b)
        out.append((p @ m, p @ e / (L * L)))
    return np.array(out)


@needs_scipy
def test_lattice_data_against_enumeration():
    betas = [0.25, 0.44, 0.7]
    d = onsager.lattice_data(side=4, betas=betas, burn_in=500, draws=20_000, thin=1, seed=3)
    truth = torus_truth(4, betas)
    assert np.array_equal(d["beta"], betas) and d["side"] == 4
    assert np.all(d["abs_m_err"] > 0) and np.all(d["energy_err"] > 0)
    assert np.all(np.abs(d["abs_m"] - truth[:, 0]) < 5 * d["abs_m_err"])
    assert np.all(np.abs(d["energy"] - truth[:, 1]) < 5 * d["energy_err"])
    assert np.array_equal(d["onsager_m"], [qv.onsager(b) for b in betas])
    assert np.array_equal(d["exact_energy"], onsager.exact_energy_per_spin(np.array(betas)))


# ---- search traces -------------------------------------------------------------

def ledger_count(method, budget, n):
    """Spin updates each method's run counts, from its documented work."""
    return {"anneal": traces.ANNEAL_RUNGS * max(1, budget // traces.ANNEAL_RUNGS),
            "ICM": 2 * traces.ICM_RUNGS * max(1, budget // (2 * traces.ICM_RUNGS)),
            "tabu": budget, "BLS": budget}[method] * n


def test_trace_data_counts_and_bounds():
    side, loops, budgets = 6, 20, [40, 200]
    d = traces.trace_data(side=side, loops=loops, instance_seed=2, seeds=range(2), budgets=budgets)
    assert d["ground"] == -2 * loops and d["n"] == side * side
    problem, _ = traces.planted_ising(side, loops, 2)
    for name in traces.METHODS:
        t = d[name]
        assert t["energy"].shape == t["updates"].shape == (2, len(budgets))
        for j, b in enumerate(budgets):
            assert np.all(t["updates"][:, j] == ledger_count(name, b, side * side)), name
        assert np.all(t["energy"] >= d["ground"]), name
        # the plotted energy is the one the run's own state has
        with problem.sim(seed=1) as sim:
            e = traces.METHODS[name](sim, budgets[1])
            assert problem.energy(sim.spins) == e == t["energy"][1, 1]


# ---- the scripts as programs -----------------------------------------------------

@pytest.mark.parametrize("script,args", [
    ("and_gate", ["--draws", "2000"]),
    ("onsager", ["--side", "8", "--betas", "3", "--burn-in", "50", "--draws", "100"]),
    ("traces", ["--side", "6", "--loops", "20", "--seeds", "2", "--points", "2",
                "--max-budget", "64"]),
])
def test_script_writes_its_png(script, args, tmp_path):
    for module in needs(script):
        pytest.importorskip(module, reason=f"{module} is not importable: {script}.py needs it")
    out = run(script, args, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    png = tmp_path / f"{script}.png"
    assert png.stat().st_size > 1000
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert str(png) in out.stdout
