"""Pickling: problems travel as equal problems, live handles refuse or
rebuild exactly, Samples keep what they read, and every result is plain
data that pickles to an equal value, here and in a fresh interpreter."""
import dataclasses
import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import quorvel as qv
from example_scripts import child_env
from truth import all_states, energies, random_problem

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def in_fresh_process(obj, code, tmp_path):
    """Pickles obj to a file, runs code in a new interpreter with `obj`
    unpickled from it, and returns what the code left in `out` (pickled
    back)."""
    src, dst = tmp_path / "in.pickle", tmp_path / "out.pickle"
    src.write_bytes(pickle.dumps(obj))
    script = ("import pickle, sys\nimport numpy as np\nimport quorvel as qv\n"
              f"obj = pickle.loads(open({str(src)!r}, 'rb').read())\n{code}\n"
              f"open({str(dst)!r}, 'wb').write(pickle.dumps(out))\n")
    done = subprocess.run([PYTHON, "-c", script], env=child_env(), cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return pickle.loads(dst.read_bytes())


def same(a, b):
    """Equality by value through containers, arrays (dtype included, NaN
    equal to NaN), named tuples and dataclasses."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return (a.dtype == b.dtype and a.shape == b.shape
                and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if dataclasses.is_dataclass(a):
        return all(same(getattr(a, f.name), getattr(b, f.name)) for f in dataclasses.fields(a))
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


PLAIN_LEAVES = (bool, int, float, str, bytes, type(None), np.integer, np.floating, np.bool_)


def assert_plain(x, where="result"):
    """Every leaf is a number, a string, None or a numeric array: no handle,
    pointer or reference to a live object."""
    if isinstance(x, np.ndarray):
        assert x.dtype.kind in "biuf", f"{where}: array of {x.dtype}"
    elif dataclasses.is_dataclass(x):
        for f in dataclasses.fields(x):
            assert_plain(getattr(x, f.name), f"{where}.{f.name}")
    elif isinstance(x, (tuple, list)):
        for k, v in enumerate(x):
            assert_plain(v, f"{where}[{k}]")
    elif isinstance(x, dict):
        for k, v in x.items():
            assert_plain(v, f"{where}[{k!r}]")
    else:
        assert isinstance(x, PLAIN_LEAVES), f"{where}: {type(x).__name__} is not plain data"


# ---- problems -------------------------------------------------------------------

H, ROWS, COLS, VALS = random_problem(7, 0.6, seed=21)
J_DENSE = np.zeros((7, 7))
J_DENSE[ROWS, COLS] = VALS

ISING_FORMS = {
    "dense symmetric": lambda: qv.Ising(H, J_DENSE + J_DENSE.T),
    "dense upper": lambda: qv.Ising(H, J_DENSE),
    "dense lower": lambda: qv.Ising(H, J_DENSE.T),
    "dict": lambda: qv.Ising(H, {(int(r), int(c)): float(v) for r, c, v in zip(ROWS, COLS, VALS)}),
    # repeated pairs sum in the order given, which the copy must keep
    "triple with repeats": lambda: qv.Ising(H, (np.r_[ROWS, ROWS[:3]], np.r_[COLS, COLS[:3]],
                                                np.r_[VALS * 0.1, VALS[:3] * 0.7])),
    "no couplings": lambda: qv.Ising(H, None),
    "one spin": lambda: qv.Ising([0.5]),
}


ISING_READS = """
p, s = obj
rows, cols, vals = p.couplings()
out = (p.n, p.h.copy(), rows.copy(), cols.copy(), vals.copy(), p.energy(s), pickle.dumps(p))
"""


def reads_here(obj, code):
    """What code leaves in `out` with obj, run in this process."""
    names = {"obj": obj, "np": np, "pickle": pickle}
    exec(code, names)
    return names["out"]


@pytest.mark.parametrize("form", sorted(ISING_FORMS))
def test_ising_round_trips_here_and_in_a_fresh_process(form, tmp_path):
    p = ISING_FORMS[form]()
    states = all_states(p.n)
    want = reads_here((p, states), ISING_READS)[:6]
    # the energies are the problem's, by an independent evaluation
    assert np.allclose(want[5], energies(want[1], want[2].astype(int), want[3].astype(int),
                                         want[4], states), atol=1e-12)
    here = pickle.loads(pickle.dumps(p))
    assert here == p and same(reads_here((here, states), ISING_READS)[:6], want)
    there = in_fresh_process((p, states), ISING_READS, tmp_path)
    assert same(tuple(there[:6]), want)
    assert pickle.loads(there[6]) == p  # and back again from that process
    # a Sim built from the copy has the same energies
    with here.sim(seed=1) as sim:
        for s in states[:: max(1, len(states) // 16)]:
            sim.spins = s
            assert sim.energy == pytest.approx(p.energy(s), abs=1e-12)


# ---- live handles ---------------------------------------------------------------

SIMS = {
    "from a problem": lambda: ISING_FORMS["dict"]().sim(beta=0.5, seed=3),
    "square lattice": lambda: qv.Sim.square_lattice(4, beta=0.4, seed=1),
    "planted": lambda: qv.Sim.planted_frustrated(4, 5, seed=2),
    "after sampling": lambda: _sampled(),
}


def _sampled():
    sim = qv.Sim.square_lattice(3, seed=4)
    sim.collect(32)
    return sim


@pytest.mark.parametrize("make", sorted(SIMS))
@pytest.mark.parametrize("wrap", [lambda s: s, lambda s: {"sim": s}, lambda s: [1, s]],
                         ids=["alone", "in a dict", "in a list"])
def test_a_live_sim_refuses_saying_what_to_send(make, wrap):
    with SIMS[make]() as sim:
        spins = sim.spins
        with pytest.raises(TypeError) as err:
            pickle.dumps(wrap(sim))
        text = str(err.value)
        assert "problem" in text and "seed" in text
        assert np.array_equal(sim.spins, spins)  # refusing changed nothing


def test_a_closed_sim_refuses_too():
    sim = qv.Sim.square_lattice(3)
    sim.close()
    with pytest.raises(TypeError):
        pickle.dumps(sim)


# ---- samples --------------------------------------------------------------------

def test_samples_keep_their_arrays_and_what_they_read(tmp_path):
    with qv.Sim.square_lattice(3, beta=0.4, seed=6) as sim:
        s = sim.collect(200, burn_in=20)
        read = {"spin 0": s.mean_spin(0), "corr": s.correlation(0, 1), "distinct": s.distinct,
                "energies": s.energies.copy()}
        for back in (pickle.loads(pickle.dumps(s)), in_fresh_process(s, "out = obj", tmp_path)):
            assert isinstance(back, qv.Samples) and len(back) == len(s)
            assert same(back.states, s.states)
            for name in ("best_energy", "chain_tau", "mean_energy", "magnetization", "certificate"):
                assert same(getattr(back, name), getattr(s, name)), name
            assert same(back.mean_spin(0), read["spin 0"]) and same(back.correlation(0, 1), read["corr"])
            assert back.distinct == read["distinct"] and same(back.energies, read["energies"])
            # what was not read needs the library's draws, which did not travel
            for query in (lambda b: b.mean_spin(1), lambda b: b.correlation(1, 2),
                          lambda b: b.degeneracy(0.5)):
                with pytest.raises(qv.StaleError):
                    query(back)
        # the original still answers from its Sim
        assert isinstance(s.mean_spin(1), qv.Estimate)


def test_unread_energies_of_unpickled_samples_are_stale():
    with qv.Sim.square_lattice(3, seed=6) as sim:
        back = pickle.loads(pickle.dumps(sim.collect(64)))
    with pytest.raises(qv.StaleError):
        back.energies
    with pytest.raises(qv.StaleError):
        back.distinct


# ---- every result of every family ----------------------------------------------

GLASS = qv.Ising(np.zeros(8), random_problem(8, 0.6, seed=5, fields=False)[1:])
FIELDS = qv.Ising(*random_problem(8, 0.6, seed=9)[:1], random_problem(8, 0.6, seed=9)[1:])


def _grid(side):
    pairs = [(x + side * y, x + 1 + side * y) for y in range(side) for x in range(side - 1)]
    pairs += [(x + side * y, x + side * (y + 1)) for y in range(side - 1) for x in range(side)]
    r, c = zip(*pairs)
    return qv.Ising(np.zeros(side * side), (np.array(r), np.array(c), np.ones(len(r))))


def _on(problem, fn, seed=1):
    with problem.sim(beta=1.0, seed=seed) as sim:
        return fn(sim)


def _planar(sim):
    return (sim.planar_cut(), sim.planar_faces, sim.planar_odd_faces)


def _toroidal():
    with qv.Sim.square_lattice(4, seed=1) as sim:
        return (sim.toroidal_bound(), sim.toroidal_attained)


def _ais(sim):
    return (sim.ln_z_ais(1.0, rungs=8, sweeps=1, chains=16), sim.ais_ess, sim.ais_lower(0.05))


def _hardware():
    with GLASS.sim(seed=1) as logical, qv.Sim.pegasus(2) as hw:
        assert logical.embed(hw, seed=3)
        with logical.embed_apply(hw) as emb:
            emb.sweep(5)
            return (logical.chains, logical.embed_sites, logical.embed_longest, emb.unembed(),
                    hw.qubit(0), qv.site_lower_bound(logical, hw))


def _sparsified():
    with FIELDS.sim(seed=2) as sim, sim.sparsify(3) as sp:
        return (sp.copies(0), sp.sparsify_offset, sp.project(), sp.sparsify_variables)


def _learning():
    data = qv.bars_and_stripes(2)
    with qv.Sim.rbm(4, 2, seed=1) as rbm:
        return (data, rbm.log_likelihood(data))


def _model():
    m = qv.Model()
    x = [m.integer(0, 2, name=f"x{i}") for i in range(3)]
    m.all_different(x[:2])
    m.not_equal(x[1], x[2], price=0.5)
    m.minimize(sum((k + 1) * (v == 2) for k, v in enumerate(x)))
    m.compile()
    return m


def _answer_parts():
    m = _model()
    a = m.solve_by("branch")
    return (a.violations, a.cost, m.certify(0.5, 64))


RESULTS = {
    "icm": lambda: _on(GLASS, lambda s: s.icm(4, 10, 0.2, 3.0)),
    "tabu": lambda: _on(FIELDS, lambda s: s.tabu(100)),
    "bls": lambda: _on(FIELDS, lambda s: s.bls(100)),
    "hfs": lambda: _on(FIELDS, lambda s: s.hfs(5, 4)),
    "sqa": lambda: _on(FIELDS, lambda s: s.sqa(4, 1.0, 3.0, 0.1, 20)),
    "branch": lambda: _on(FIELDS, lambda s: s.branch(10_000)),
    "exact ground": lambda: _on(FIELDS, lambda s: s.exact_ground()),
    "exact marginals": lambda: _on(FIELDS, lambda s: (s.exact_width, s.exact_marginals(0.7),
                                                      s.exact_log_z(0.7))),
    "bounds": lambda: _on(FIELDS, lambda s: (s.bound_decoupled(), s.bound_forest(10),
                                             s.bound_odd_cycle(4), s.bound_sdp(10, seed=1),
                                             s.gw_round(10, seed=1), s.gw_guaranteed)),
    "planar cut": lambda: _on(_grid(3), _planar),
    "toroidal bound": _toroidal,
    "certificate": lambda: _on(FIELDS, lambda s: s.certify(256)),
    "estimates": lambda: _on(FIELDS, lambda s: (lambda d: (d.mean_energy, d.magnetization,
                                                           d.mean_spin(0), d.correlation(0, 1)))(
        s.collect(256))),
    "anneal reads": lambda: FIELDS.anneal_reads(4, 0.1, 2.0, 4, 2, seed=3, threads=2),
    "ln Z ti": lambda: _on(FIELDS, lambda s: s.ln_z_ti(0.5, rungs=4, sweeps=10, samples=50)),
    "ln Z bar": lambda: _on(FIELDS, lambda s: s.ln_z_bar(0.5, rungs=4, sweeps=10, samples=50)),
    "popanneal": lambda: _on(FIELDS, lambda s: s.popanneal(40, 1, 0.5, 8)),
    "ln Z ais": lambda: _on(FIELDS, _ais),
    "ln Z others": lambda: _on(FIELDS, lambda s: (s.ln_z_mean_field(0.5), s.ln_z_bethe(0.5),
                                                  s.ln_z_exact(0.5))),
    "hardware": _hardware,
    "sparsify": _sparsified,
    "gpu layout": lambda: _on(FIELDS, lambda s: s.gpu_layout()),
    "prices": qv.prices,
    "shader": qv.shader,
    "learning": _learning,
    "model parts": _answer_parts,
    "sim reads": lambda: _on(FIELDS, lambda s: (s.spins, s.energy, s.magnetization, s.field(0),
                                                s.ground_energy, s.updates, s.joules_q7)),
}


@pytest.fixture(scope="module")
def results():
    return {name: make() for name, make in RESULTS.items()}


@pytest.fixture(scope="module")
def from_fresh_process(results, tmp_path_factory):
    return in_fresh_process(results, "out = obj", tmp_path_factory.mktemp("results"))


@pytest.mark.parametrize("name", sorted(RESULTS))
def test_every_result_is_plain_data_that_pickles_equal(name, results, from_fresh_process):
    value = results[name]
    assert_plain(value, name)
    assert same(pickle.loads(pickle.dumps(value)), value)
    assert same(from_fresh_process[name], value)


# ---- models, Hubos and answers ---------------------------------------------------

def _declared():
    m = qv.Model()
    x = [m.integer(0, 2, name=f"x{i}") for i in range(3)]
    m.all_different(x[:2])
    m.not_equal(x[1], x[2], price=0.5)
    m.add(1 * (x[0] == 1) + 2 * (x[2] == 0) <= 2)
    m.minimize(sum((k + 1) * (v == 2) for k, v in enumerate(x)))
    return m, x


def test_an_uncompiled_model_pickles_to_an_equal_model(tmp_path):
    m, x = _declared()
    back = pickle.loads(pickle.dumps(m))
    assert [v.name for v in back.variables] == [v.name for v in x]
    assert back.variables == x  # the same variables: the copy accepts the original's Vars
    there = in_fresh_process(m, "obj.compile()\nout = (obj.to_qvp(), obj.variables)", tmp_path)
    m.compile()
    back.compile()
    assert back.to_qvp() == m.to_qvp() == there[0]
    assert there[1] == x
    a, b = m.solve_by("branch"), back.solve_by("branch")
    assert a.values == b.values and a.energy == b.energy and a.objective == b.objective


def test_a_model_changed_after_pickling_is_not_the_copy():
    m, x = _declared()
    back = pickle.loads(pickle.dumps(m))
    back.fix(x[0], 1)
    m.compile()
    back.compile()
    assert back.to_qvp() != m.to_qvp()


def test_a_compiled_model_refuses_saying_what_to_send():
    m, _ = _declared()
    m.compile()
    with pytest.raises(TypeError, match="uncompiled"):
        pickle.dumps(m)
    again = pickle.loads(pickle.dumps(m.uncompiled()))
    again.compile()
    assert again.to_qvp() == m.to_qvp()


def test_an_answer_pickles_from_its_values(tmp_path):
    m, x = _declared()
    m.compile()
    a = m.solve_by("branch")
    fields = ("values", "decoded", "feasible", "energy", "objective", "violations", "soft_cost",
              "cost", "agreed", "tries", "proved")
    want = {f: getattr(a, f) for f in fields}
    for back in (pickle.loads(pickle.dumps(a)),
                 in_fresh_process(a, "out = obj", tmp_path)):
        assert {f: getattr(back, f) for f in fields} == want
        assert [back[v] for v in x] == [a[v] for v in x] and back["x1"] == a["x1"]
        assert back.joules(1e-12, 1e-12, 1e-12) == pytest.approx(a.joules(1e-12, 1e-12, 1e-12))


def hubo_truth(terms, states):
    s = states.astype(np.float64)
    return -sum(w * np.prod(s[:, list(t)], axis=1) for t, w in terms)


HUBO_READS = """
spins = obj.spins
e = []
for s in np.array(list(__import__("itertools").product((-1, 1), repeat=obj.n)), dtype=np.int8):
    obj.spins = s
    e.append(obj.energy)
obj.spins = spins
out = (obj.n, obj.terms, obj.max_arity, spins, np.array(e))
"""


def test_a_hubo_pickles_from_its_terms(tmp_path):
    terms = [((0, 1, 2), 1.5), ((1, 3), -0.5), ((0, 2, 3, 4, 5), 2.0), ((4,), 0.25), ((1, 3), 1.0)]
    h = qv.Hubo(6)
    for t, w in terms:
        h.add(t, w)
    h.spins = np.array([1, -1, 1, 1, -1, -1], dtype=np.int8)
    for got in (reads_here(pickle.loads(pickle.dumps(h)), HUBO_READS),
                in_fresh_process(h, HUBO_READS, tmp_path)):
        assert got[:3] == (h.n, h.terms, h.max_arity) == (6, 5, 5)
        assert np.array_equal(got[3], h.spins)
        assert np.allclose(got[4], hubo_truth(terms, all_states(6)), atol=1e-12)


def test_a_hubo_from_a_sim_refuses_as_its_sim_does():
    with FIELDS.sim(seed=1) as sim:
        h = qv.Hubo.from_sim(sim)
        with pytest.raises(TypeError, match="problem"):
            pickle.dumps(h)
