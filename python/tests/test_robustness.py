"""Hostile calls into every public entry of the package.

The promise checked here: no Python call crashes the process, and no refusal
comes back as a number. Each call either raises one of the package's
exceptions (TypeError, ValueError, OverflowError, IndexError, MemoryError or
a quorvel.Error) or returns a value that an independent check accepts
(enumeration over every state of a small problem, or an invariant such as
"the returned energy is the energy of the returned state").

The calls run in a child interpreter, a group per process: the child prints
the name of each call before making it, so a segfault or abort fails the
group's test naming the call that took the process down. FAULTS below holds
the faults a review found, each as the call that showed it.
"""
import itertools
import json
import math
import os
import pickle
import subprocess
import sys
import traceback

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "") or "ASAN_OPTIONS" in os.environ


# ---- the parent: run a group in a child and read its report ---------------

def _run_group(group, timeout=240):
    import quorvel

    env = dict(os.environ)
    pkg = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))  # the package under test
    env["PYTHONPATH"] = os.pathsep.join([pkg, HERE, env.get("PYTHONPATH", "")])
    code = f"import test_robustness as t; t._child({group!r})"
    proc = subprocess.run([PYTHON, "-c", code], cwd=HERE, env=env, capture_output=True, text=True,
                          timeout=timeout)
    started, results, finished = None, [], False
    for line in proc.stdout.splitlines():
        if line.startswith("START\t"):
            started = line.split("\t", 1)[1]
        elif line.startswith("RESULT\t"):
            results.append(json.loads(line.split("\t", 1)[1]))
            started = None
        elif line == "ALL DONE":
            finished = True
    if proc.returncode != 0 or not finished:
        raise AssertionError(f"group {group}: the child ended with code {proc.returncode} during "
                             f"{started!r} (after {len(results)} calls)\n{proc.stderr[-3000:]}")
    return results


def _assert_group(group):
    results = _run_group(group)
    assert results, f"group {group} made no calls"
    bad = [r for r in results if not r["ok"]]
    assert not bad, f"{len(bad)} of {len(results)} calls broke the promise:\n" + "\n".join(
        f"  {r['label']}: {r['detail']}" for r in bad[:40])


GROUPS = ["sim-args", "sim-closed", "sim-empty", "handles", "constructors", "ising", "samples",
          "hubo", "model", "module", "ommx-fuzz", "model-fuzz", "huge"]


@pytest.mark.parametrize("group", GROUPS)
def test_hostile_calls_raise_or_answer_truly(group):
    if group == "huge" and UNDER_ASAN:
        pytest.skip("sizes past memory need an address-space limit, which the sanitizer's shadow "
                    "memory does not allow")
    _assert_group(group)


# ---- the child: cases and their judges --------------------------------------

class _Raises:
    """The call must raise one of these exception types."""

    def __init__(self, *types):
        self.types = types


class _Either:
    """The call may raise one of types, or return a value check accepts."""

    def __init__(self, types, check):
        self.types, self.check = types, check


def _judge(thunk, expect):
    """(ok, detail) of one call under its expectation."""
    try:
        value = thunk()
    except BaseException as exc:  # judged below; a crash never gets here
        if isinstance(exc, (KeyboardInterrupt, SystemExit)):
            raise
        types = expect.types if isinstance(expect, (_Raises, _Either)) else ()
        if types and isinstance(exc, types):
            return True, f"raised {type(exc).__name__}"
        where = traceback.extract_tb(exc.__traceback__)[-1]
        return False, (f"raised {type(exc).__module__}.{type(exc).__name__}: {str(exc)[:160]} "
                       f"at {os.path.basename(where.filename)}:{where.lineno}")
    if isinstance(expect, _Raises):
        return False, f"returned {value!r:.160} instead of raising {[t.__name__ for t in expect.types]}"
    check = expect.check if isinstance(expect, _Either) else expect
    try:
        verdict = check(value)
    except Exception as exc:  # a check that cannot read the value rejects it
        return False, f"returned {value!r:.120}, which the check could not read: {exc!r:.120}"
    if verdict is None or (not isinstance(verdict, str) and bool(verdict)):
        return True, "returned"
    return False, f"returned {value!r:.160}: {verdict}"


def _child(group):
    cases = _GROUP_BUILDERS[group]()
    for label, thunk, expect in cases:
        if label in SHOWN_BY_FAULTS:
            continue
        print("START\t" + label, flush=True)
        ok, detail = _judge(thunk, expect)
        print("RESULT\t" + json.dumps({"label": label, "ok": ok, "detail": detail}), flush=True)
    print("ALL DONE", flush=True)


# ---- shared fixtures of the child ------------------------------------------

def _env():
    """The package and a small problem with every state enumerated."""
    import quorvel as qv
    import truth

    h, rows, cols, vals = truth.random_problem(5, 0.7, seed=11)
    prob = qv.Ising(h, (rows, cols, vals))
    states = truth.all_states(5)
    e = truth.energies(h, rows, cols, vals, states)
    h0, r0, c0, v0 = truth.random_problem(5, 0.7, seed=12, fields=False)
    free = qv.Ising(h0, (r0, c0, v0))
    return qv, truth, prob, states, e, free


def _doc(qv):
    return (TypeError, ValueError, OverflowError, IndexError, MemoryError, qv.Error)


def _close(a, b, tol=1e-9):
    return abs(a - b) <= tol * max(1.0, abs(a), abs(b))


U32_BAD = [("None", None, TypeError), ("str", "3", TypeError), ("float", 1.5, TypeError),
           ("bool", True, TypeError), ("nan", math.nan, TypeError), ("inf", math.inf, TypeError),
           ("np-float", np.float64(2.0), TypeError), ("array", np.array([1, 2]), TypeError),
           ("-1", -1, OverflowError), ("2**32", 2 ** 32, OverflowError),
           ("2**64", 2 ** 64, OverflowError), ("-2**63-1", -2 ** 63 - 1, OverflowError)]
U64_BAD = [c for c in U32_BAD if c[0] != "2**32"]
REAL_BAD = [("None", None, TypeError), ("str", "1.0", TypeError), ("bytes", b"1", TypeError),
            ("bool", True, TypeError), ("complex", 1j, TypeError), ("list", [1.0], TypeError)]
REAL_EDGE = [("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf), ("-0", -0.0), ("1e308", 1e308),
             ("-1", -1.0), ("0", 0.0), ("tiny", 5e-324)]


def _pm1_bad(n):
    """Arrays that are not n values of +1 and -1, each refused with ValueError."""
    ok = [1, -1] * n
    return [("None", None), ("str", ["a"] * n), ("object", np.array(ok[:n], dtype=object)),
            ("int64-256", np.array([256] + ok[1:n], dtype=np.int64)),
            ("half", np.array([0.5] + ok[1:n])), ("nan", np.array([math.nan] + ok[1:n])),
            ("zero", np.zeros(n, dtype=np.int8)), ("bool", np.ones(n, dtype=bool)),
            ("uint8-255", np.full(n, 255, dtype=np.uint8)), ("complex", np.ones(n, dtype=complex)),
            ("empty", np.zeros(0, dtype=np.int8)), ("short", np.ones(max(n - 1, 0), dtype=np.int8)),
            ("long", np.ones(n + 1, dtype=np.int8)), ("2-D", np.ones((1, n), dtype=np.int8)),
            ("ragged", [[1], [1, -1]])]


def _sim_methods(qv, truth, prob, states, e, free):
    """(name, make-Sim, call(sim, **kw), defaults, kinds, check(sim, value)) of
    every Sim method taking arguments."""
    g = float(e.min())
    h, (rows, cols, vals) = prob.h, prob.couplings()
    hw = lambda: qv.Sim.square_lattice(4)  # noqa: E731

    g_free = float(truth.energies(free.h, *free.couplings(), states).min())

    def state_energy(sim, value):
        energy, state = value.energy, value.state
        problem, ground = (prob, g) if sim.problem is prob else (free, g_free)
        if not _close(energy, problem.energy(state), 1e-9):
            return f"energy {energy} is not the energy of the returned state"
        if energy < ground - 1e-9:
            return f"energy {energy} is below the enumerated ground energy {ground}"
        return None

    def energy_of_spins(sim, value):
        if not _close(value, prob.energy(sim.spins)):
            return f"{value} is not the energy of the spins left behind"
        return None if value >= g - 1e-9 else f"{value} below the ground energy {g}"

    def bound(sim, value):
        return None if value <= g + 1e-9 else f"the bound {value} is above the ground energy {g}"

    def cut(sim, value):
        w = float(truth.cut_weights(rows, cols, vals, sim.spins[None, :])[0])
        return None if _close(value, w) else f"cut {value} is not the cut of the spins ({w})"

    def exact_ground(sim, value):
        energy, state = value
        return None if _close(energy, g) and _close(prob.energy(state), g) else "not the ground"

    def log_z(sim, value, beta):
        with np.errstate(all="ignore"):
            want = truth.log_z(e, beta)
        if not math.isfinite(want):
            return None if not math.isnan(value) else "NaN"
        return None if _close(value, want) else f"not the enumerated ln Z {want}"

    def marginals(sim, value, beta):
        with np.errstate(all="ignore"):
            want = truth.marginals(states, e, beta)
        if not np.all(np.isfinite(want)):
            return None if not np.any(np.isnan(value)) else "NaN"
        return None if np.allclose(value, want, atol=1e-9) else "not the enumerated marginals"

    def finite_number(sim, value):
        v = value[0] if isinstance(value, tuple) else value
        return None if isinstance(v, float) and math.isfinite(v) else "not a finite float"

    def field(sim, value):
        s = sim.spins.astype(float)
        f = h[0] + sum(w * s[j if i == 0 else i] for i, j, w in zip(rows, cols, vals) if 0 in (i, j))
        return None if _close(value, f) else f"not h_0 + sum_j J_0j s_j = {f}"

    def samples(sim, value):
        s = value.states
        if s.shape[1] != 5 or not np.all(np.abs(s) == 1):
            return "states are not (k, 5) of +-1"
        return None if _close(value.best_energy, float(prob.energy(s).min())) else "best_energy wrong"

    def cert(sim, value):
        return None if isinstance(value, qv.Certificate) else "not a Certificate"

    def sweeps(n):
        return lambda sim, value: None if value >= 0 else "negative count"

    def mean_field(sim, value, beta):
        with np.errstate(all="ignore"):
            want = truth.log_z(e, beta)
        ok = not math.isfinite(want) or value <= want + 1e-9 * max(1.0, abs(want))
        return None if ok else f"mean field above ln Z {want}"

    def ok_any(sim, value):
        return None

    mk, mkf = (lambda: prob.sim(beta=0.7, seed=3)), (lambda: free.sim(beta=0.7, seed=3))
    hardware = hw()

    def embedded():
        sim = mk()
        assert sim.embed(hardware, seed=1)
        return sim
    sparsified = lambda: mk().sparsify(3)  # noqa: E731
    data = np.array([[1, -1, 1], [-1, 1, -1]], dtype=np.int8)
    U, R, B = "u32", "real", "u64"
    return [
        ("sweep", mk, lambda s, **k: s.sweep(**k), dict(n=3, threads=1), dict(n=U, threads=U), sweeps(3)),
        ("anneal", mk, lambda s, **k: s.anneal(**k), dict(beta_start=0.1, beta_end=2.0, rungs=4, sweeps=2),
         dict(beta_start=R, beta_end=R, rungs=U, sweeps=U), energy_of_spins),
        ("field", mk, lambda s, **k: s.field(**k), dict(i=0), dict(i=U), field),
        ("collect", mk, lambda s, **k: s.collect(**k), dict(draws=32, burn_in=1, thin=1),
         dict(draws=U, burn_in=U, thin=U), samples),
        ("certify", mk, lambda s, **k: s.certify(**k), dict(draws=32, thin=1), dict(draws=U, thin=U), cert),
        ("icm", mkf, lambda s, **k: s.icm(**k), dict(rungs=2, rounds=5, beta_min=0.2, beta_max=3.0),
         dict(rungs=U, rounds=U, beta_min=R, beta_max=R), state_energy),
        ("tabu", mk, lambda s, **k: s.tabu(**k), dict(iterations=50, tenure=0, stall=10),
         dict(iterations=U, tenure=U, stall=U), state_energy),
        ("bls", mk, lambda s, **k: s.bls(**k), dict(iterations=50), dict(iterations=U), state_energy),
        ("hfs", mk, lambda s, **k: s.hfs(**k), dict(rounds=3, size=0), dict(rounds=U, size=U), state_energy),
        ("sqa", mk, lambda s, **k: s.sqa(**k), dict(slices=2, beta=1.0, gamma_start=3.0, gamma_end=0.0, steps=20),
         dict(slices=U, beta="real?", gamma_start=R, gamma_end=R, steps=U), state_energy),
        ("branch", mk, lambda s, **k: s.branch(**k), dict(node_budget=1000), dict(node_budget=B), state_energy),
        ("exact_ground", mk, lambda s, **k: s.exact_ground(**k), dict(width_limit=24), dict(width_limit=U),
         exact_ground),
        ("exact_log_z", mk, lambda s, **k: s.exact_log_z(**k), dict(beta=0.5, width_limit=24),
         dict(beta=R, width_limit=U), log_z),
        ("exact_marginals", mk, lambda s, **k: s.exact_marginals(**k), dict(beta=0.5, width_limit=24),
         dict(beta=R, width_limit=U), marginals),
        ("bound_forest", mk, lambda s, **k: s.bound_forest(**k), dict(iterations=5), dict(iterations=U), bound),
        ("bound_odd_cycle", mk, lambda s, **k: s.bound_odd_cycle(**k), dict(max_len=6), dict(max_len=U), bound),
        ("bound_sdp", mk, lambda s, **k: s.bound_sdp(**k), dict(sweeps=5, seed=1), dict(sweeps=U, seed="u64?"), bound),
        ("gw_round", mk, lambda s, **k: s.gw_round(**k), dict(rounds=5, seed=1), dict(rounds=U, seed="u64?"), cut),
        ("planar_cut", mkf, lambda s, **k: s.planar_cut(**k), dict(scale=1.0), dict(scale=R), ok_any),
        ("toroidal_bound", mkf, lambda s, **k: s.toroidal_bound(**k), dict(scale=1.0), dict(scale=R), ok_any),
        ("ln_z_ais", mk, lambda s, **k: s.ln_z_ais(**k), dict(beta=0.5, rungs=8, sweeps=1, chains=8),
         dict(beta=R, rungs=U, sweeps=U, chains=U), finite_number),
        ("ais_lower", mk, lambda s, **k: s.ais_lower(**k), dict(delta=0.1), dict(delta=R),
         lambda s, v: None if v is None else "a value before any ln_z_ais"),
        ("ln_z_ti", mk, lambda s, **k: s.ln_z_ti(**k), dict(beta=0.5, rungs=4, sweeps=5, samples=20, z=3.0),
         dict(beta=R, rungs=U, sweeps=U, samples=U, z=R), finite_number),
        ("ln_z_bar", mk, lambda s, **k: s.ln_z_bar(**k), dict(beta=0.5, rungs=4, sweeps=5, samples=20),
         dict(beta=R, rungs=U, sweeps=U, samples=U), finite_number),
        ("ln_z_mean_field", mk, lambda s, **k: s.ln_z_mean_field(**k), dict(beta=0.5), dict(beta=R), mean_field),
        ("ln_z_bethe", mk, lambda s, **k: s.ln_z_bethe(**k), dict(beta=0.5), dict(beta=R), finite_number),
        ("ln_z_exact", mk, lambda s, **k: s.ln_z_exact(**k), dict(beta=0.5), dict(beta=R), log_z),
        ("popanneal", mk, lambda s, **k: s.popanneal(**k), dict(population=8, sweeps=1, beta=0.5, rungs=4),
         dict(population=U, sweeps=U, beta=R, rungs=U), ok_any),
        ("log_likelihood", mk, lambda s, **k: s.log_likelihood(**k), dict(data=data), dict(data="data"),
         lambda s, v: None if v <= 0 else "a log-likelihood above 0"),
        ("train", mk, lambda s, **k: s.train(**k),
         dict(data=data, epochs=2, free_sweeps=1, clamped_sweeps=1, rate=0.05, batch=2, seed=0),
         dict(data="data", epochs=U, free_sweeps=U, clamped_sweeps=U, rate=R, batch=U, seed=B), ok_any),
        ("qubit", mk, lambda s, **k: s.qubit(**k), dict(i=0), dict(i=U), lambda s, v: None if v is None else "a qubit"),
        ("embed", mk, lambda s, **k: s.embed(**k), dict(hardware=hw(), seed=0, tries=1, max_steps=2000),
         dict(hardware="sim", seed=B, tries=U, max_steps=B), ok_any),
        ("clique_embed", mk, lambda s, **k: s.clique_embed(**k), dict(hardware=hw()), dict(hardware="sim"), ok_any),
        ("embed_apply", embedded, lambda s, **k: s.embed_apply(**k), dict(hardware=hardware, chain_strength=0.0),
         dict(hardware="sim", chain_strength=R), ok_any),
        ("sparsify", mk, lambda s, **k: s.sparsify(**k), dict(k=3), dict(k=U),
         lambda s, v: None if v.n >= 5 else "fewer spins than the source"),
        ("copies", sparsified, lambda s, **k: s.copies(**k), dict(v=0), dict(v=U),
         lambda s, v: None if len(v) >= 1 and np.all(v < s.n) else "copies outside the Sim"),
    ]


def _hostile_values(kind, qv, n=5):
    """(tag, value, expected exception types) of a kind of argument; a kind
    ending in ? also takes None (its default)."""
    if kind.endswith("?"):
        return [c for c in _hostile_values(kind[:-1], qv, n) if c[0] != "None"]
    if kind == "u32":
        return [(t, v, (e,)) for t, v, e in U32_BAD]
    if kind == "u64":
        return [(t, v, (e,)) for t, v, e in U64_BAD]
    if kind == "real":
        return [(t, v, (e,)) for t, v, e in REAL_BAD]
    if kind == "data":
        return [(t, v, (ValueError,)) for t, v in _pm1_bad(3) if t != "2-D"] + [
            ("too-wide", np.ones((2, n + 1), dtype=np.int8), (ValueError,)),
            ("1-D", np.ones(3, dtype=np.int8), (ValueError,))]
    if kind == "sim":
        return _wrong_handles(qv)
    raise AssertionError(kind)


def _wrong_handles(qv):
    """(tag, value, expected) of things passed where a live Sim belongs."""
    closed = qv.Sim.square_lattice(3)
    closed.close()
    raw = qv.Sim.square_lattice(3)
    m = qv.Model()
    return [("None", None, (TypeError,)), ("str", "sim", (TypeError,)), ("Model", m, (TypeError,)),
            ("Ising", qv.Ising([0.0, 1.0]), (TypeError,)), ("Hubo", qv.Hubo(2), (TypeError,)),
            ("raw-pointer", raw._ptr, (TypeError,)), ("int", 0, (TypeError,)),
            ("closed-Sim", closed, (qv.ClosedError,))]


# ---- groups -------------------------------------------------------------------

def _group_sim_args():
    qv, truth, prob, states, e, free = _env()
    doc = _doc(qv)
    cases = []
    for name, make, call, defaults, kinds, check in _sim_methods(qv, truth, prob, states, e, free):
        # the planar calls refuse this problem (not whole, not a grid): a refusal is their answer
        expect = _Either((qv.PlanarError,), lambda v: v) if "planar" in name or "toroidal" in name else (
            lambda v: v)
        cases.append((f"{name}(defaults)", lambda make=make, call=call, d=defaults, c=check:
                      _checked_call(make, call, d, c), expect))
        for param, kind in kinds.items():
            for tag, value, types in _hostile_values(kind, qv):
                kw = dict(defaults, **{param: value})
                cases.append((f"{name}({param}={tag})",
                              lambda make=make, call=call, kw=kw: call(make(), **kw), _Raises(*types)))
            if kind.startswith("real"):
                for tag, value in REAL_EDGE:
                    kw = dict(defaults, **{param: value})
                    cases.append((f"{name}({param}={tag})",
                                  lambda make=make, call=call, kw=kw, c=check: _checked_call(make, call, kw, c),
                                  _Either(doc, lambda v: v)))
    # index arguments one past the end, and the setters
    cases += [
        ("field(i=n)", lambda: prob.sim().field(5), _Raises(IndexError)),
        ("qubit(i=n)", lambda: prob.sim().qubit(5), _Raises(IndexError)),
        ("copies(v=0) of a Sim not sparsified", lambda: prob.sim().copies(0), _Raises(IndexError)),
        ("copies(v=n) of a sparsified Sim", lambda: prob.sim().sparsify(3).copies(5), _Raises(IndexError)),
        ("unembed without an embedding", lambda: prob.sim().unembed(), _Raises(ValueError)),
        ("project of a Sim not sparsified", lambda: prob.sim().project(), _Raises(ValueError)),
        ("embed_apply without an embedding", lambda: prob.sim().embed_apply(qv.Sim.square_lattice(4)),
         _Raises(ValueError)),
    ]
    for tag, value in _pm1_bad(5):
        cases.append((f"spins = {tag}", lambda value=value: setattr(prob.sim(), "spins", value),
                      _Raises(ValueError)))
    for tag, value, types in REAL_BAD:
        cases.append((f"beta = {tag}", lambda value=value: setattr(prob.sim(), "beta", value), _Raises(types)))
    cases.append(("beta = nan", lambda: setattr(prob.sim(), "beta", math.nan), _Raises(ValueError)))

    def spins_as_floats():
        s = prob.sim()
        s.spins = np.array([1.0, -1.0, 1.0, 1.0, -1.0])
        return s.spins.tolist() == [1, -1, 1, 1, -1] and _close(s.energy, prob.energy(s.spins))
    cases.append(("spins = float +-1", spins_as_floats, lambda v: v or "spins not taken"))

    def embed_apply_other_hardware():
        logical, big, small = prob.sim(), qv.Sim.square_lattice(5), qv.Sim.square_lattice(3)
        assert logical.embed(big, seed=1)
        return logical.embed_apply(small)
    cases.append(("embed_apply on hardware smaller than the embedding's", embed_apply_other_hardware,
                  _Raises(ValueError)))
    return cases


def _checked_call(make, call, kw, check):
    """The call's value when check(sim, value) accepts it, else AssertionError."""
    sim = make()
    value = call(sim, **kw)
    why = check(sim, value, kw["beta"]) if check.__code__.co_argcount == 3 else check(sim, value)
    if why:
        raise AssertionError(why)
    return True


PROPERTIES = ["n", "spins", "beta", "seed", "energy", "magnetization", "ground_energy", "updates",
              "joules_q7", "threads_used", "exact_width", "gw_guaranteed", "planar_faces",
              "planar_odd_faces", "toroidal_attained", "ais_ess", "chains", "embed_longest",
              "embed_sites", "sparsify_variables", "sparsify_offset", "problem"]
NO_ARG_METHODS = ["unembed", "project", "gpu_layout", "bound_decoupled", "icm", "tabu", "bls", "hfs",
                  "sqa", "branch", "exact_ground", "bound_forest", "bound_odd_cycle", "bound_sdp",
                  "gw_round", "planar_cut", "toroidal_bound"]


def _group_sim_closed():
    qv, truth, prob, states, e, free = _env()
    closed = prob.sim()
    closed.close()
    cases = []
    live = ("beta", "seed", "problem")  # kept by the package, readable after close
    for name in PROPERTIES:
        if name in live:
            continue
        cases.append((f"closed.{name}", lambda name=name: getattr(closed, name), _Raises(qv.ClosedError)))
    for name in NO_ARG_METHODS:
        cases.append((f"closed.{name}()", lambda name=name: getattr(closed, name)(), _Raises(qv.ClosedError)))
    for name, make, call, defaults, kinds, check in _sim_methods(qv, truth, prob, states, e, free):
        cases.append((f"closed.{name}(defaults)", lambda call=call, d=defaults: call(closed, **d),
                      _Raises(qv.ClosedError)))
    cases += [
        ("closed.spins = ...", lambda: setattr(closed, "spins", [1] * 5), _Raises(qv.ClosedError)),
        ("closed.beta = 1", lambda: setattr(closed, "beta", 1.0), _Raises(qv.ClosedError)),
        ("closed.close() twice", lambda: closed.close(), lambda v: v is None or "close returned a value"),
        ("with closed", lambda: closed.__enter__(), _Raises(qv.ClosedError)),
        ("repr(closed)", lambda: repr(closed), lambda v: "closed" in v or "no 'closed' in the repr"),
        ("Hubo.from_sim(closed)", lambda: qv.Hubo.from_sim(closed), _Raises(qv.ClosedError)),
        ("site_lower_bound(closed, live)", lambda: qv.site_lower_bound(closed, prob.sim()),
         _Raises(qv.ClosedError)),
    ]

    def embed_apply_closed_hardware():
        logical, hw = prob.sim(), qv.Sim.square_lattice(4)
        assert logical.embed(hw, seed=1)
        hw.close()
        return logical.embed_apply(hw)
    cases.append(("embed_apply of a closed hardware Sim", embed_apply_closed_hardware,
                  _Raises(qv.ClosedError)))

    def unembed_after_hardware_closed():
        logical, hw = prob.sim(), qv.Sim.square_lattice(4)
        assert logical.embed(hw, seed=1)
        emb = logical.embed_apply(hw)
        hw.close()
        logical.close()
        spins, broken = emb.unembed()  # the embedded Sim keeps its own copy
        return len(spins) == 5 and 0 <= broken <= 5
    cases.append(("unembed after its hardware and logical Sims closed", unembed_after_hardware_closed,
                  lambda v: v or "wrong unembed"))

    def sparsified_after_source_closed():
        src = prob.sim()
        sp = src.sparsify(3)
        src.close()
        spins, dis = sp.project()
        return len(spins) == 5 and sp.sparsify_variables == 5
    cases.append(("project after the source Sim closed", sparsified_after_source_closed,
                  lambda v: v or "wrong projection"))
    return cases


def _group_sim_empty():
    qv, truth, prob, states, e, free = _env()
    doc = _doc(qv)
    make = lambda: qv.Sim.square_lattice(0)  # noqa: E731
    cases = []
    exact = {"n": 0, "energy": 0.0, "exact_width": 0, "updates": 0, "embed_sites": 0, "chains": []}
    for name in PROPERTIES:
        def check(v, name=name):
            if name in exact:
                return v == exact[name] or f"expected {exact[name]!r}"
            if name == "spins":
                return (isinstance(v, np.ndarray) and v.shape == (0,)) or "not an empty array"
            if name == "magnetization":
                return math.isnan(v) or "the mean of no spins is NaN"
            return True
        cases.append((f"empty.{name}", lambda name=name: getattr(make(), name), _Either(doc, check)))
    for name in NO_ARG_METHODS:
        cases.append((f"empty.{name}()", lambda name=name: getattr(make(), name)(), _Either(doc, lambda v: True)))
    for name, _mk, call, defaults, kinds, check in _sim_methods(qv, truth, prob, states, e, free):
        d = {k: (qv.Sim.square_lattice(0) if v.__class__.__name__ == "Sim" else v) for k, v in defaults.items()}
        cases.append((f"empty.{name}(defaults, empty hardware)", lambda call=call, d=d: call(make(), **d),
                      _Either(doc, lambda v: True)))
        cases.append((f"empty.{name}(defaults)", lambda call=call, d=defaults: call(make(), **d),
                      _Either(doc, lambda v: True)))

    def empty_samples():
        s = make().collect(16)
        return (s.states.shape == (16, 0) and s.distinct in (0, 1) and s.energies.shape == (16,)
                and np.all(s.energies == 0))
    cases += [
        ("empty.collect(16) and its queries", empty_samples, _Either(doc, lambda v: v or "wrong samples")),
        ("empty.field(0)", lambda: make().field(0), _Raises(IndexError)),
        ("empty.qubit(0)", lambda: make().qubit(0), _Raises(IndexError)),
        ("empty.spins = []", lambda: setattr(make(), "spins", []), lambda v: True),
        ("empty.spins = [1]", lambda: setattr(make(), "spins", [1]), _Raises(ValueError)),
        ("Hubo.from_sim(empty) and its calls", lambda: _hubo_tour(qv.Hubo.from_sim(make())),
         _Either(doc, lambda v: True)),
        ("empty embedded into a lattice, applied, unembedded", lambda: _embed_tour(make(), qv),
         _Either(doc, lambda v: True)),
        ("a lattice embedded into an empty Sim", lambda: qv.Sim.square_lattice(2).embed(make()),
         _Either(doc, lambda v: v is False or "an embedding into no nodes")),
        ("sparsify(empty).project()", lambda: make().sparsify(3).project(), _Either(doc, lambda v: True)),
        ("site_lower_bound(empty, empty)", lambda: qv.site_lower_bound(make(), make()),
         _Either(doc, lambda v: v == 0 or "not 0 sites")),
        ("dbm with a zero layer first", lambda: qv.Sim.dbm(3, [0, 4]).n, _Either(doc, lambda v: v >= 3)),
        ("rbm with no hidden units", lambda: qv.Sim.rbm(3, 0).n, lambda v: v == 3 or "not 3 units"),
    ]
    return cases


def _hubo_tour(hb):
    out = [hb.n, hb.terms, hb.energy, hb.spins, hb.max_arity, hb.ancillas_avoided, hb.proposals]
    out.append(hb.anneal())
    out.append(hb.read_into(np.empty(hb.n, dtype=np.int8)))
    return out


def _embed_tour(logical, qv):
    hw = qv.Sim.square_lattice(3)
    if logical.embed(hw):
        emb = logical.embed_apply(hw)
        return emb.unembed()
    return None


def _group_handles():
    qv, truth, prob, states, e, free = _env()
    cases = []
    for tag, value, types in _wrong_handles(qv):
        cases += [
            (f"embed(hardware={tag})", lambda value=value: prob.sim().embed(value), _Raises(*types)),
            (f"clique_embed(hardware={tag})", lambda value=value: prob.sim().clique_embed(value), _Raises(*types)),
            (f"embed_apply(hardware={tag})", lambda value=value: prob.sim().embed_apply(value), _Raises(*types)),
            (f"site_lower_bound({tag}, sim)", lambda value=value: qv.site_lower_bound(value, prob.sim()),
             _Raises(*types)),
            (f"site_lower_bound(sim, {tag})", lambda value=value: qv.site_lower_bound(prob.sim(), value),
             _Raises(*types)),
            (f"Hubo.from_sim({tag})", lambda value=value: qv.Hubo.from_sim(value), _Raises(*types)),
        ]
    cases += [
        ("Sim() directly", lambda: qv.Sim(), _Raises(TypeError)),
        ("pickle a Sim", lambda: pickle.dumps(prob.sim()), _Raises(TypeError)),
        ("Samples(closed Sim, 0)", lambda: qv.Samples(_closed_sim(qv), 0), _Raises(qv.ClosedError)),
        ("a Sim embedded into itself", lambda: _self_embed(prob), _Either(_doc(qv), lambda v: True)),
    ]
    return cases


def _closed_sim(qv):
    s = qv.Sim.square_lattice(3)
    s.close()
    return s


def _self_embed(prob):
    s = prob.sim()
    if s.embed(s):
        return s.embed_apply(s).unembed()
    return None


def _group_constructors():
    import quorvel as qv
    doc = _doc(qv)
    cases = []
    ctors = [
        ("square_lattice", lambda **k: qv.Sim.square_lattice(**k), dict(L=3, J=1.0, beta=1.0, seed=0),
         dict(L="u32", J="real", beta="real", seed="u64")),
        ("planted_frustrated", lambda **k: qv.Sim.planted_frustrated(**k), dict(L=3, loops=2, beta=1.0, seed=0),
         dict(L="u32", loops="u32", beta="real", seed="u64")),
        ("planted_wishart", lambda **k: qv.Sim.planted_wishart(**k), dict(n=4, alpha=0.5, beta=1.0, seed=0),
         dict(n="u32", alpha="real", beta="real", seed="u64")),
        ("pegasus", lambda **k: qv.Sim.pegasus(**k), dict(m=2, J=1.0, beta=1.0, seed=0),
         dict(m="u32", J="real", beta="real", seed="u64")),
        ("zephyr", lambda **k: qv.Sim.zephyr(**k), dict(m=1, t=1, J=1.0, beta=1.0, seed=0),
         dict(m="u32", t="u32", J="real", beta="real", seed="u64")),
        ("q7", lambda **k: qv.Sim.q7(**k), dict(width=3, height=2, J=1.0, h=0.5, beta=1.0, seed=0),
         dict(width="u32", height="u32", J="real", h="real", beta="real", seed="u64")),
        ("rbm", lambda **k: qv.Sim.rbm(**k), dict(visible=3, hidden=2, beta=1.0, seed=0),
         dict(visible="u32", hidden="u32", beta="real", seed="u64")),
        ("dbm", lambda **k: qv.Sim.dbm(**k), dict(visible=3, layers=[2, 2], beta=1.0, seed=0),
         dict(visible="u32", beta="real", seed="u64")),
        ("from_ommx", lambda **k: qv.Sim.from_ommx(**k)[0], dict(data=_valid_ommx(qv), beta=1.0, seed=0),
         dict(beta="real", seed="u64")),
    ]

    def usable(sim):
        # couplings near the largest double may sum past it: an infinite
        # energy is then the value, a NaN one is not
        s = sim.spins
        return (np.all(np.abs(s) == 1) and not math.isnan(sim.energy)) or "an unusable Sim"
    for name, ctor, defaults, kinds in ctors:
        cases.append((f"{name}(defaults)", lambda ctor=ctor, d=defaults: ctor(**d), usable))
        for param, kind in kinds.items():
            for tag, value, types in _hostile_values(kind, qv):
                kw = dict(defaults, **{param: value})
                cases.append((f"{name}({param}={tag})", lambda ctor=ctor, kw=kw: ctor(**kw), _Raises(*types)))
            if kind == "real":
                for tag, value in REAL_EDGE:
                    kw = dict(defaults, **{param: value})
                    cases.append((f"{name}({param}={tag})", lambda ctor=ctor, kw=kw: ctor(**kw),
                                  _Either(doc, usable)))
    cases += [
        ("square_lattice(L=65536)", lambda: qv.Sim.square_lattice(65536), _Raises(ValueError)),
        ("square_lattice(0) then beta nan", lambda: setattr(qv.Sim.square_lattice(0), "beta", math.nan),
         _Raises(ValueError)),
        ("planted_frustrated(L=2)", lambda: qv.Sim.planted_frustrated(2, 1), _Raises(ValueError)),
        ("planted_frustrated(loops=0)", lambda: qv.Sim.planted_frustrated(3, 0), _Raises(ValueError)),
        ("planted_wishart(n=2)", lambda: qv.Sim.planted_wishart(2, 1.0), _Raises(ValueError)),
        ("planted_wishart(alpha=0)", lambda: qv.Sim.planted_wishart(4, 0.0), _Raises(ValueError)),
        ("pegasus(m=1)", lambda: qv.Sim.pegasus(1), _Raises(ValueError)),
        ("pegasus(m=2**16)", lambda: qv.Sim.pegasus(2 ** 16), _Raises(ValueError)),
        ("zephyr(m=0)", lambda: qv.Sim.zephyr(0, 1), _Raises(ValueError)),
        ("zephyr(t=2**31)", lambda: qv.Sim.zephyr(2 ** 31, 2 ** 31), _Raises(ValueError)),
        ("q7(2**16, 2**16)", lambda: qv.Sim.q7(2 ** 16, 2 ** 16, 1.0, 0.0), _Raises(ValueError)),
        ("q7(0, 5)", lambda: qv.Sim.q7(0, 5, 1.0, 0.0).n, lambda v: v == 0 or "not empty"),
        ("rbm(visible=0)", lambda: qv.Sim.rbm(0, 3), _Raises(qv.EbmError)),
        ("dbm(layers=[])", lambda: qv.Sim.dbm(3, []), _Raises(qv.EbmError)),
        ("dbm(visible=0)", lambda: qv.Sim.dbm(0, [2]), _Raises(qv.EbmError)),
    ]
    for tag, value, types in U32_BAD + [("None-list", None, TypeError), ("str-list", "ab", TypeError),
                                        ("nested", [[1]], TypeError)]:
        layers = value if tag.endswith("list") or tag == "nested" else [2, value]
        cases.append((f"dbm(layers contains {tag})", lambda layers=layers: qv.Sim.dbm(3, layers),
                      _Raises(types)))
    for tag, value in [("None", None), ("str", "abc"), ("int", 3), ("list", [1, 2]), ("array", np.zeros(3))]:
        cases.append((f"from_ommx(data={tag})", lambda value=value: qv.Sim.from_ommx(value), _Raises(TypeError)))
    for tag, value in [("empty", b""), ("one byte", b"\x00"), ("bytearray", bytearray(b"\x0a\x00")),
                       ("memoryview", memoryview(b"\x12\x34\x56"))]:
        cases.append((f"from_ommx(data={tag})", lambda value=value: qv.Sim.from_ommx(value),
                      _Raises(qv.OmmxError)))
    return cases


def _valid_ommx(qv, seed=0):
    """The OMMX bytes of a small compiled model."""
    rng = np.random.default_rng(seed)
    m = qv.Model()
    xs = [m.binary() for _ in range(3)] + [m.categorical(3)]
    m.exactly_one([xs[0], xs[1] == 1, xs[3] == 2])
    m.minimize(float(rng.normal()) * xs[0] + float(rng.normal()) * (xs[2] * xs[1])
               + float(rng.normal()) * (xs[3] == 1))
    m.compile()
    return m.to_ommx()


def _group_ising():
    import quorvel as qv
    prob = qv.Ising([0.5, -1.0, 0.0], {(0, 1): 1.0, (1, 2): -2.0})
    cases = []
    bad_h = [("None", None), ("str", "abc"), ("2-D", [[1.0, 2.0]]), ("empty", []), ("nan", [math.nan, 1.0]),
             ("inf", [1.0, math.inf]), ("object", np.array([None, 1.0], dtype=object)), ("complex", [1j, 1.0]),
             ("dict", {0: 1.0})]
    for tag, h in bad_h:
        cases.append((f"Ising(h={tag})", lambda h=h: qv.Ising(h), _Raises(ValueError, TypeError)))
    n = 3
    bad_j = [("wrong shape", np.zeros((2, 2))), ("1-D", np.zeros(3)), ("3-D", np.zeros((3, 3, 3))),
             ("diagonal", np.eye(3)), ("asymmetric", np.array([[0, 1, 0], [2, 0, 0], [0, 0, 0]])),
             ("nan", np.array([[0, math.nan, 0], [math.nan, 0, 0], [0, 0, 0]])),
             ("strings", np.array([["a"] * 3] * 3)), ("dict key not a pair", {0: 1.0}),
             ("dict key triple", {(0, 1, 2): 1.0}), ("dict diagonal", {(1, 1): 1.0}),
             ("dict out of range", {(0, 3): 1.0}), ("dict negative", {(-1, 0): 1.0}),
             ("dict float index", {(0.5, 1): 1.0}), ("dict bool index", {(True, 2): 1.0}),
             ("dict huge index", {(0, 2 ** 64): 1.0}), ("dict nan weight", {(0, 1): math.nan}),
             ("dict str weight", {(0, 1): "1"}), ("dict None weight", {(0, 1): None}),
             ("triple lengths", ([0, 1], [1], [1.0, 2.0])), ("triple 2-D", ([[0]], [[1]], [[1.0]])),
             ("triple float rows", ([0.0], [1.0], [1.0])), ("triple bool rows", ([True], [False], [1.0])),
             ("triple out of range", ([0], [3], [1.0])), ("triple negative", ([-1], [1], [1.0])),
             ("triple uint64 huge", (np.array([2 ** 63], np.uint64), np.array([1], np.uint64), [1.0])),
             ("triple str values", ([0], [1], ["x"])), ("triple inf", ([0], [1], [math.inf])),
             ("triple object None", (np.array([None], dtype=object), [1], [1.0])),
             ("triple diagonal", ([1], [1], [1.0])), ("int", 5), ("str", "J")]
    for tag, J in bad_j:
        cases.append((f"Ising(J={tag})", lambda J=J: qv.Ising(np.zeros(n), J), _Raises(ValueError, TypeError)))
    try:
        import scipy.sparse as sp
        cases.append(("Ising(J=sparse wrong shape)", lambda: qv.Ising(np.zeros(n), sp.eye(2, format="csr")),
                      _Raises(ValueError)))
        cases.append(("Ising(J=sparse diagonal)", lambda: qv.Ising(np.zeros(n), sp.eye(3, format="csr")),
                      _Raises(ValueError)))
    except ImportError:
        pass
    for tag, s in _pm1_bad(3):
        if tag == "2-D":  # a (1, n) block is one state per row
            continue
        cases.append((f"Ising.energy({tag})", lambda s=s: prob.energy(s), _Raises(ValueError)))
    cases.append(("Ising.energy((2, 4) block)", lambda: prob.energy(np.ones((2, 4))), _Raises(ValueError)))
    cases.append(("Ising.energy((0, 3) block)", lambda: prob.energy(np.ones((0, 3), dtype=np.int8)),
                  lambda v: v.shape == (0,) or "not an empty array"))
    for tag, value, types in REAL_BAD + [("nan", math.nan, ValueError)]:
        cases.append((f"Ising.sim(beta={tag})", lambda value=value: prob.sim(beta=value), _Raises(types)))
    for tag, value, types in U64_BAD:
        cases.append((f"Ising.sim(seed={tag})", lambda value=value: prob.sim(seed=value), _Raises(types)))
    ar = dict(reads=2, beta_start=0.1, beta_end=2.0, rungs=3, sweeps=1, seed=0, threads=1)
    for param, kind in dict(reads="u32", rungs="u32", sweeps="u32", threads="u32", seed="u64",
                            beta_start="real", beta_end="real").items():
        for tag, value, types in _hostile_values(kind, qv):
            kw = dict(ar, **{param: value})
            cases.append((f"anneal_reads({param}={tag})", lambda kw=kw: prob.anneal_reads(**kw), _Raises(*types)))
    cases += [
        ("anneal_reads seeds past u64", lambda: prob.anneal_reads(**dict(ar, seed=2 ** 64 - 1)),
         _Raises(OverflowError)),
        ("anneal_reads reversed ladder", lambda: prob.anneal_reads(**dict(ar, beta_start=2.0, beta_end=0.1)),
         _Raises(ValueError)),
        ("anneal_reads(reads=0)", lambda: prob.anneal_reads(**dict(ar, reads=0)),
         lambda v: (v[0].shape == (0, 3) and v[1].shape == (0,)) or "not empty"),
        ("anneal_reads energies are the states'", lambda: prob.anneal_reads(**dict(ar, reads=3, threads=2)),
         lambda v: np.allclose(prob.energy(v[0]), v[1]) or "energies differ from the states'"),
        ("Ising == other type", lambda: prob == "x", lambda v: v is False or "compared equal"),
        ("hash(Ising)", lambda: hash(prob), _Raises(TypeError)),
        ("Ising pickles to an equal one", lambda: pickle.loads(pickle.dumps(prob)) == prob,
         lambda v: v or "not equal"),
    ]
    return cases


def _group_samples():
    qv, truth, prob, states, e, free = _env()
    doc = _doc(qv)

    def fresh():
        sim = prob.sim(beta=0.5, seed=2)
        return sim, sim.collect(64)

    sim, s = fresh()
    cases = []
    for tag, value, types in U32_BAD:
        cases += [(f"mean_spin({tag})", lambda value=value: s.mean_spin(value), _Raises(types)),
                  (f"correlation({tag}, 0)", lambda value=value: s.correlation(value, 0), _Raises(types)),
                  (f"correlation(0, {tag})", lambda value=value: s.correlation(0, value), _Raises(types))]
    for tag, value, types in REAL_BAD:
        cases.append((f"degeneracy({tag})", lambda value=value: s.degeneracy(value), _Raises(types)))
    for tag, value in REAL_EDGE:
        cases.append((f"degeneracy({tag})", lambda value=value: s.degeneracy(value),
                      lambda v: 1 <= v <= s.distinct or f"not within 1..{s.distinct}"))

    def mean_spin_truth(i):
        est = s.mean_spin(i)
        return _close(est.mean, float(s.states[:, i].mean()), 1e-12) or "not the mean of the states"
    cases += [
        ("mean_spin(n)", lambda: s.mean_spin(5), _Raises(IndexError)),
        ("correlation(0, n)", lambda: s.correlation(0, 5), _Raises(IndexError)),
        ("mean_spin(4) is the states' mean", lambda: mean_spin_truth(4), lambda v: v),
        ("energies are the states'", lambda: s.energies,
         lambda v: np.allclose(v, prob.energy(s.states)) or "not the energies of the states"),
        ("states read-only", lambda: s.states.__setitem__((0, 0), 1), _Raises(ValueError)),
        ("distinct is the states'", lambda: s.distinct,
         lambda v: v == len({r.tobytes() for r in s.states}) or "not the count of distinct rows"),
    ]

    def after(change, query):
        sim, smp = fresh()
        change(sim)
        return query(smp)
    queries = [("mean_spin", lambda smp: smp.mean_spin(0)), ("correlation", lambda smp: smp.correlation(0, 1)),
               ("distinct", lambda smp: smp.distinct), ("degeneracy", lambda smp: smp.degeneracy(0.5)),
               ("energies", lambda smp: smp.energies)]
    changes = [("close", lambda sim: sim.close()), ("collect", lambda sim: sim.collect(16)),
               ("certify", lambda sim: sim.certify(16)),
               ("unpickle", None)]
    for cname, change in changes:
        for qname, query in queries:
            if change is None:
                thunk = lambda query=query: query(pickle.loads(pickle.dumps(fresh()[1])))  # noqa: E731
            else:
                thunk = lambda change=change, query=query: after(change, query)  # noqa: E731
            cases.append((f"Samples.{qname} after {cname}", thunk, _Raises(qv.StaleError)))
    data = np.array([[1, -1, 1], [-1, 1, -1]], dtype=np.int8)
    cases.append(("Samples.energies after train", lambda: after(lambda sim: sim.train(data, epochs=1), lambda smp:
                                                                 smp.energies), _Raises(qv.StaleError)))
    cases.append(("Samples.mean_spin after train (draws kept)",
                  lambda: after(lambda sim: sim.train(data, epochs=1), lambda smp: smp.mean_spin(0)),
                  lambda v: isinstance(v, qv.Estimate) or "not an Estimate"))
    cases.append(("Samples states after close", lambda: after(lambda sim: sim.close(), lambda smp: smp.states),
                  lambda v: v.shape == (64, 5) or "states lost"))
    cases += [(f"collect(draws={d})", lambda d=d: prob.sim().collect(d), _Raises(ValueError)) for d in (0, 15)]
    cases += [(f"certify(draws={d})", lambda d=d: prob.sim().certify(d), _Raises(ValueError)) for d in (0, 15)]
    cases.append(("collect(thin=0) counts as 1", lambda: len(prob.sim().collect(16, thin=0)),
                  lambda v: v == 16 or "not 16 draws"))
    cases.append(("Samples(closed Sim, 0)", lambda: qv.Samples(_closed_sim(qv), 0),
                  _Either((qv.ClosedError,), lambda v: False)))
    del doc
    return cases


def _group_hubo():
    import quorvel as qv
    doc = _doc(qv)

    def mk():
        hb = qv.Hubo(4)
        hb.add([0, 1, 2], 1.5)
        hb.add([3], -0.5)
        return hb

    def brute(hb, terms):
        s = hb.spins.astype(float)
        return -sum(w * np.prod(s[list(vs)]) for vs, w in terms)
    terms = [((0, 1, 2), 1.5), ((3,), -0.5)]
    cases = []
    for tag, value, types in U32_BAD:
        cases += [(f"Hubo(n={tag})", lambda value=value: qv.Hubo(value), _Raises(types)),
                  (f"Hubo.add([{tag}])", lambda value=value: mk().add([value], 1.0), _Raises(types)),
                  (f"Hubo.delta({tag})", lambda value=value: mk().delta(value), _Raises(types))]
    for param in ("rungs", "sweeps"):
        for tag, value, types in U32_BAD:
            cases.append((f"Hubo.anneal({param}={tag})",
                          lambda param=param, value=value: mk().anneal(**{param: value}), _Raises(types)))
    for tag, value, types in U64_BAD:
        cases.append((f"Hubo.anneal(seed={tag})", lambda value=value: mk().anneal(seed=value), _Raises(types)))
    for param in ("beta_min", "beta_max"):
        for tag, value, types in REAL_BAD:
            cases.append((f"Hubo.anneal({param}={tag})",
                          lambda param=param, value=value: mk().anneal(**{param: value}), _Raises(types)))
        for tag, value in REAL_EDGE:
            cases.append((f"Hubo.anneal({param}={tag})",
                          lambda param=param, value=value: _hubo_anneal_true(mk(), terms, brute, **{param: value}),
                          _Either(doc, lambda v: v)))
    for tag, value, types in REAL_BAD:
        cases.append((f"Hubo.add(weight={tag})", lambda value=value: mk().add([0, 1], value), _Raises(types)))
    for tag, value in [("nan", math.nan), ("inf", math.inf)]:
        cases.append((f"Hubo.add(weight={tag})", lambda value=value: mk().add([0, 1], value), _Raises(qv.HuboError)))
    cases += [
        ("Hubo(0)", lambda: qv.Hubo(0), _Raises(ValueError)),
        ("Hubo.add([])", lambda: mk().add([], 1.0), _Raises(qv.HuboError)),
        ("Hubo.add([0, 0])", lambda: mk().add([0, 0], 1.0), _Raises(qv.HuboError)),
        ("Hubo.add([0, 1, 2, 3, 0]) (past four)", lambda: mk().add([0, 1, 2, 3, 0], 1.0), _Raises(qv.HuboError)),
        ("Hubo.add([4])", lambda: mk().add([4], 1.0), _Raises(IndexError)),
        ("Hubo.add([0, 1, 2, 3, 4])", lambda: mk().add([0, 1, 2, 3, 4], 1.0), _Raises(IndexError)),
        ("Hubo.add(None)", lambda: mk().add(None, 1.0), _Raises(TypeError)),
        ("Hubo.add('01')", lambda: mk().add("01", 1.0), _Raises(TypeError)),
        ("Hubo.add([0.5])", lambda: mk().add([0.5], 1.0), _Raises(TypeError)),
        ("Hubo.delta(n)", lambda: mk().delta(4), _Raises(IndexError)),
        ("Hubo energy is the terms'", lambda: (lambda hb: _close(hb.energy, brute(hb, terms)))(mk()),
         lambda v: v or "energy differs from the terms"),
        ("Hubo delta is the flip's", lambda: _hubo_delta_true(mk(), terms, brute), lambda v: v or "wrong delta"),
    ]
    for tag, value in _pm1_bad(4):
        cases.append((f"Hubo.spins = {tag}", lambda value=value: setattr(mk(), "spins", value), _Raises(ValueError)))
    for tag, out in [("list", [0] * 4), ("int64", np.zeros(4, np.int64)), ("short", np.zeros(3, np.int8)),
                     ("2-D", np.zeros((1, 4), np.int8)), ("read-only", _readonly(np.zeros(4, np.int8))),
                     ("strided", np.zeros(8, np.int8)[::2]), ("None", None)]:
        cases.append((f"Hubo.read_into({tag})", lambda out=out: mk().read_into(out), _Raises(ValueError)))
    closed = mk()
    closed.close()
    for name in ("terms", "n", "max_arity", "ancillas_avoided", "energy", "spins", "proposals", "accepted",
                 "joules_q7"):
        cases.append((f"closed Hubo.{name}", lambda name=name: getattr(closed, name), _Raises(qv.ClosedError)))
    cases += [("closed Hubo.add", lambda: closed.add([0], 1.0), _Raises(qv.ClosedError)),
              ("closed Hubo.delta", lambda: closed.delta(0), _Raises(qv.ClosedError)),
              ("closed Hubo.anneal", lambda: closed.anneal(), _Raises(qv.ClosedError)),
              ("closed Hubo.read_into", lambda: closed.read_into(np.zeros(4, np.int8)), _Raises(qv.ClosedError)),
              ("closed Hubo.spins =", lambda: setattr(closed, "spins", [1] * 4), _Raises(qv.ClosedError)),
              ("pickle closed Hubo", lambda: pickle.dumps(closed), _Raises(qv.ClosedError, TypeError)),
              ("Hubo pickles to the same energy", lambda: _close(pickle.loads(pickle.dumps(mk())).energy, mk().energy),
               lambda v: v or "energy changed")]
    return cases


def _readonly(a):
    a.setflags(write=False)
    return a


def _hubo_anneal_true(hb, terms, brute, **kw):
    e = hb.anneal(**kw)
    if not _close(e, brute(hb, terms)):
        return f"anneal returned {e}, the spins left have {brute(hb, terms)}"
    return True


def _hubo_delta_true(hb, terms, brute):
    before = brute(hb, terms)
    d = hb.delta(1)
    s = hb.spins
    s[1] = -s[1]
    hb.spins = s
    return _close(d, brute(hb, terms) - before)


def _group_model():
    import quorvel as qv
    doc = _doc(qv)

    def mk():
        m = qv.Model()
        x, y, z = m.binary(name="x"), m.categorical(3, name="y"), m.integer(-1, 1, name="z")
        m.exactly_one([x, y == 2])
        m.minimize(2.0 * (y == 1) - (z == 1) + (x * (z == -1)))
        return m, x, y, z

    other, ox = (lambda m: (m, m.binary()))(qv.Model())
    cases = []
    m, x, y, z = mk()
    var_bad = [("None", None, TypeError), ("int", 0, TypeError), ("str", "x", TypeError),
               ("Var of another model", ox, ValueError), ("Literal", x == 1, TypeError)]
    lit_bad = [("None", None, TypeError), ("int", 1, TypeError), ("Var not binary", y, TypeError),
               ("literal of another model", ox == 1, ValueError), ("Row", (x == 1) <= 1, TypeError)]
    for tag, v, t in var_bad:
        cases += [(f"fix({tag}, 0)", lambda v=v: mk()[0].fix(v, 0), _Raises(t)),
                  (f"equal({tag}, y)", lambda v=v: (lambda m, x, y, z: m.equal(v, y))(*mk()), _Raises(t)),
                  (f"not_equal(y, {tag})", lambda v=v: (lambda m, x, y, z: m.not_equal(y, v))(*mk()), _Raises(t)),
                  (f"all_different([y, {tag}])", lambda v=v: (lambda m, x, y, z: m.all_different([y, v]))(*mk()),
                   _Raises(t))]
    for tag, lit, t in lit_bad:
        for kind in ("exactly_one", "at_most_one"):
            cases.append((f"{kind}([x, {tag}])",
                          lambda lit=lit, kind=kind: (lambda m, x, y, z: getattr(m, kind)([x, lit]))(*mk()),
                          _Raises(t)))
        cases.append((f"exactly(1, [x, {tag}])", lambda lit=lit: (lambda m, x, y, z: m.exactly(1, [x, lit]))(*mk()),
                      _Raises(t)))
    for tag, value, types in U32_BAD:
        cases += [(f"categorical(k={tag})", lambda value=value: qv.Model().categorical(value), _Raises(types)),
                  (f"exactly(k={tag})", lambda value=value: (lambda m, x, y, z: m.exactly(value, [x, z == 0]))(*mk()),
                   _Raises(types)),
                  (f"solve(runs={tag})", lambda value=value: _compiled(mk).solve(value), _Raises(types)),
                  (f"solve(rungs={tag})", lambda value=value: _compiled(mk).solve(rungs=value), _Raises(types))
                  if value is not None else ("solve(rungs=None)", lambda: _compiled(mk).solve(rungs=None).feasible,
                                             lambda v: v),
                  (f"certify(draws={tag})", lambda value=value: _compiled(mk).certify(1.0, value), _Raises(types))]
    for tag, value, types in U64_BAD:
        cases.append((f"solve_by(budget={tag})", lambda value=value: _compiled(mk).solve_by("tabu", value),
                      _Raises(types)))
    for tag, value, types in REAL_BAD:
        cases += [(f"penalty = {tag}", lambda value=value: setattr(mk()[0], "penalty", value), _Raises(types)),
                  (f"optima(tol={tag})", lambda value=value: _compiled(mk).optima(value), _Raises(types)),
                  (f"certify(beta={tag})", lambda value=value: _compiled(mk).certify(value, 16), _Raises(types)),
                  (f"solve(beta_min={tag})", lambda value=value: _compiled(mk).solve(beta_min=value),
                   _Raises(types) if value is not None else lambda v: _answer_true(v))]
        if value is not None:
            cases.append((f"fix price={tag}", lambda value=value: (lambda m, x, y, z: m.fix(x, 1, value))(*mk()),
                          _Raises(types)))
    for tag, value in REAL_EDGE:
        cases += [(f"penalty = {tag}", lambda value=value: _penalty_true(mk()[0], value), _Either(doc, lambda v: v)),
                  (f"solve(beta_max={tag})", lambda value=value: _answer_true(_compiled(mk).solve(beta_max=value)),
                   _Either(doc, lambda v: v)),
                  (f"optima(tol={tag})", lambda value=value: _compiled_solved(mk).optima(value),
                   _Either(doc, lambda v: all(a.feasible for a in v) or "an optimum not feasible")),
                  (f"price={tag}", lambda value=value: (lambda m, x, y, z: m.fix(x, 1, value))(*mk()),
                   _Either(doc, lambda v: v is None)),
                  (f"weight {tag} in a row", lambda value=value: (lambda m, x, y, z: m.add(value * x <= 1))(*mk()),
                   _Either(doc, lambda v: v is None)),
                  (f"certify(beta={tag})", lambda value=value: _compiled(mk).certify(value, 16),
                   _Either(doc, lambda v: isinstance(v, qv.ModelCertificate) or "not a certificate"))]
    for tag, value, types in [("None", None, (TypeError,)), ("str", "1", (TypeError,)),
                              ("float", 0.5, (TypeError,)), ("2**64", 2 ** 64, (ValueError, OverflowError)),
                              ("out of domain", 5, (ValueError,)), ("-1 binary", -1, (ValueError,))]:
        cases.append((f"fix(x, {tag})", lambda value=value: (lambda m, x, y, z: m.fix(x, value))(*mk()),
                      _Raises(*types)))
    for tag, value, types in [("2**64", 2 ** 64, (ValueError, OverflowError)), ("out of domain", 5, (ValueError,)),
                              ("-1 binary", -1, (ValueError,))]:
        cases.append((f"x == {tag}", lambda value=value: (lambda m, x, y, z: x == value)(*mk()), _Raises(*types)))
    cases += [
        ("categorical(1)", lambda: qv.Model().categorical(1), _Raises(ValueError)),
        ("categorical(encoding='x')", lambda: qv.Model().categorical(3, encoding="x"), _Raises(ValueError)),
        ("categorical(encoding=None)", lambda: qv.Model().categorical(3, encoding=None), _Raises(ValueError)),
        ("categorical(encoding=[])", lambda: qv.Model().categorical(3, encoding=[]), _Raises(TypeError, ValueError)),
        ("integer(2, 2)", lambda: qv.Model().integer(2, 2), _Raises(ValueError)),
        ("integer(-2**63, 0)", lambda: qv.Model().integer(-2 ** 63, 0), _Raises(ValueError)),
        ("integer(0, 2**63)", lambda: qv.Model().integer(0, 2 ** 63), _Raises(OverflowError)),
        ("integer(0.5, 2)", lambda: qv.Model().integer(0.5, 2), _Raises(TypeError)),
        ("binary(name=1)", lambda: qv.Model().binary(name=1), _Raises(TypeError)),
        ("binary(name=bytes)", lambda: qv.Model().binary(name=b"x"), _Raises(TypeError)),
        ("binary(name=lone surrogate)", lambda: qv.Model().binary(name="\udcff"), _Raises(qv.ModelError)),
        ("binary(name=taken)", lambda: (lambda m: (m.binary(name="a"), m.binary(name="a")))(qv.Model()),
         _Raises(qv.ModelError)),
        ("binary(name with NUL)", lambda: qv.Model().binary(name="a\0b").name,
         _Either(doc, lambda v: v == "a\0b" or "name changed")),
        ("equal(y, y)", lambda: (lambda m, x, y, z: m.equal(y, y))(*mk()), _Raises(qv.ModelError, ValueError)),
        ("exactly(5, two literals)", lambda: (lambda m, x, y, z: m.exactly(5, [x, z == 0]))(*mk()),
         _Raises(qv.ModelError, ValueError)),
        ("exactly_one([])", lambda: mk()[0].exactly_one([]), _Raises(qv.ModelError, ValueError)),
        ("exactly_one(None)", lambda: mk()[0].exactly_one(None), _Raises(TypeError)),
        ("all_different(None)", lambda: mk()[0].all_different(None), _Raises(TypeError)),
        ("add(True)", lambda: (lambda m, x, y, z: m.add(x == x))(*mk()), _Raises(TypeError, ValueError)),
        ("add(3)", lambda: mk()[0].add(3), _Raises(TypeError)),
        ("add(None)", lambda: mk()[0].add(None), _Raises(TypeError)),
        ("add(product row)", lambda: (lambda m, x, y, z: m.add(x * (y == 1) <= 1))(*mk()), _Raises(ValueError)),
        ("add(row, price=0)", lambda: (lambda m, x, y, z: m.add(x <= 0, price=0))(*mk()), _Raises(ValueError)),
        ("add(row, price=-1)", lambda: (lambda m, x, y, z: m.add(x <= 0, price=-1.0))(*mk()), _Raises(ValueError)),
        ("x < 1", lambda: (lambda m, x, y, z: (x + 0) < 1)(*mk()), _Raises(TypeError)),
        ("bool(literal)", lambda: (lambda m, x, y, z: bool(x == 1))(*mk()), _Raises(TypeError)),
        ("x != 1", lambda: (lambda m, x, y, z: x != 1)(*mk()), _Raises(TypeError)),
        ("y alone in a sum", lambda: (lambda m, x, y, z: y + 1)(*mk()), _Raises(TypeError)),
        ("expr * 1e308 * 1e308", lambda: (lambda m, x, y, z: (x * 1e308) * 1e308)(*mk()), _Raises(ValueError)),
        ("expr + 'a'", lambda: (lambda m, x, y, z: (x + 0) + "a")(*mk()), _Raises(TypeError)),
        ("minimize(None)", lambda: mk()[0].minimize(None), _Raises(TypeError)),
        ("minimize(constant)", lambda: (lambda m, x, y, z: m.minimize(x + 1))(*mk()), _Raises(ValueError)),
        ("maximize(Var of another model)", lambda: mk()[0].maximize(ox + 0), _Raises(ValueError)),
        ("minimize(triple product)", lambda: (lambda m, x, y, z: m.minimize(x * (y == 1) * (z == 0)))(*mk()),
         lambda v: v is None),
        ("solve before compile", lambda: mk()[0].solve(), _Raises(ValueError)),
        ("solve_by before compile", lambda: mk()[0].solve_by("tabu"), _Raises(ValueError)),
        ("to_qvp before compile", lambda: mk()[0].to_qvp(), _Raises(ValueError)),
        ("to_ommx before compile", lambda: mk()[0].to_ommx(), _Raises(ValueError)),
        ("caveats before compile", lambda: mk()[0].caveats, _Raises(ValueError)),
        ("ancillas before compile", lambda: mk()[0].ancillas, _Raises(ValueError)),
        ("ommx_constant before compile", lambda: mk()[0].ommx_constant, _Raises(ValueError)),
        ("certify before compile", lambda: mk()[0].certify(1.0, 16), _Raises(ValueError)),
        ("answer before solve", lambda: mk()[0].answer, lambda v: v is None or "an answer before a solve"),
        ("optima before solve", lambda: _compiled(mk).optima(), lambda v: v == [] or "optima before a solve"),
        ("solve_by('x')", lambda: _compiled(mk).solve_by("x"), _Raises(ValueError)),
        ("solve_by(None)", lambda: _compiled(mk).solve_by(None), _Raises(ValueError, TypeError)),
        ("solve_by([])", lambda: _compiled(mk).solve_by([]), _Raises(ValueError, TypeError)),
        ("solve(beta_min=2, beta_max=1)", lambda: _compiled(mk).solve(beta_min=2.0, beta_max=1.0),
         _Raises(ValueError)),
        ("solve(rungs=1)", lambda: _compiled(mk).solve(rungs=1), _Raises(ValueError)),
        ("certify(draws=15)", lambda: _compiled(mk).certify(1.0, 15), _Raises(ValueError)),
        ("compile an empty model", lambda: qv.Model().compile(), _Raises(qv.ModelError)),
        ("compile a binary encoding in a fix", lambda: _binary_fixed(qv).compile(), _Raises(qv.ModelError)),
        ("answer['nope']", lambda: _compiled_solved(mk).answer["nope"], _Raises(KeyError)),
        ("answer[3]", lambda: _compiled_solved(mk).answer[3], _Raises(KeyError)),
    ]
    for method in ("anneal", "tabu", "bls", "branch"):
        cases.append((f"solve_by({method!r}) answer is true", lambda method=method:
                      _answer_true(_compiled(mk).solve_by(method, 200)), lambda v: v))
    for tag, args, types in [("None", (None, 0, 0), TypeError), ("str", ("1", 0, 0), TypeError),
                             ("bool", (True, 0, 0), TypeError)]:
        cases.append((f"answer.joules({tag})", lambda args=args: _compiled_solved(mk).answer.joules(*args),
                      _Raises(types)))
    cases.append(("answer.joules(nan, 0, 0)", lambda: _compiled_solved(mk).answer.joules(math.nan, 0.0, 0.0),
                  lambda v: math.isnan(v) or "a NaN price on a non-zero counter gave a number"))

    # Answers and certificates after their model changed.
    def answer_after(change):
        m = _compiled(mk)
        a = m.solve_by("branch")
        before = (a.values, a.feasible, a.energy, a.objective, a.cost)
        j = a.joules(1.0, 2.0, 3.0)
        change(m)
        after = (a.values, a.feasible, a.energy, a.objective, a.cost)
        j2 = a.joules(1.0, 2.0, 3.0)
        return (before == after and _close(j, j2)
                and _close(j2, a.cost.samples * 1.0 + a.cost.reads * 2.0 + a.cost.writes * 3.0)) \
            or "the answer changed with its model"
    for cname, change in [("recompile", lambda m: m.compile()), ("solve", lambda m: m.solve()),
                          ("close", lambda m: m.close()), ("a refused compile", _refuse_compile),
                          ("optima", lambda m: m.optima()), ("unpickle", None)]:
        if change is None:
            thunk = lambda: (lambda a: _answer_true(pickle.loads(pickle.dumps(a))))(  # noqa: E731
                _compiled(mk).solve_by("branch"))
        else:
            thunk = lambda change=change: answer_after(change)  # noqa: E731
        cases.append((f"Answer after {cname}", thunk, lambda v: v))
    closed = mk()[0]
    closed.close()
    for name, call in [("binary", lambda m: m.binary()), ("categorical", lambda m: m.categorical(2)),
                       ("integer", lambda m: m.integer(0, 2)), ("compile", lambda m: m.compile()),
                       ("solve", lambda m: m.solve()), ("solve_by", lambda m: m.solve_by("tabu")),
                       ("penalty", lambda m: m.penalty), ("penalty=", lambda m: setattr(m, "penalty", 2.0)),
                       ("answer", lambda m: m.answer), ("answers", lambda m: m.answers),
                       ("optima", lambda m: m.optima()), ("to_qvp", lambda m: m.to_qvp()),
                       ("certify", lambda m: m.certify(1.0, 16)), ("uncompiled", lambda m: m.uncompiled()),
                       ("pickle", lambda m: pickle.dumps(m)), ("agreed", lambda m: m.agreed),
                       ("tries", lambda m: m.tries)]:
        cases.append((f"closed Model.{name}", lambda call=call: call(closed), _Raises(qv.ClosedError)))
    cases += [
        ("closed Model.fix(a Var of it)", lambda: (lambda m, x, y, z: (m.close(), m.fix(x, 1)))(*mk()),
         _Raises(qv.ClosedError)),
        ("closed Model.exactly_one", lambda: (lambda m, x, y, z: (m.close(), m.exactly_one([x, y == 1])))(*mk()),
         _Raises(qv.ClosedError)),
        ("closed Model.add", lambda: (lambda m, x, y, z: (m.close(), m.add(x <= 1)))(*mk()),
         _Raises(qv.ClosedError)),
        ("closed Model.minimize", lambda: (lambda m, x, y, z: (m.close(), m.minimize(x + 0)))(*mk()),
         _Raises(qv.ClosedError)),
        ("pickle compiled Model", lambda: pickle.dumps(_compiled(mk)), _Raises(TypeError)),
        ("Var of an uncompiled copy", lambda: (lambda m, x, y, z: m.uncompiled().fix(x, 1))(*mk()),
         lambda v: v is None),
    ]
    del doc
    return cases


def _compiled(mk):
    m = mk()[0]
    m.compile()
    return m


def _compiled_solved(mk):
    m = _compiled(mk)
    m.solve_by("branch")
    return m


def _refuse_compile(m):
    m.fix(m.categorical(3, encoding="binary"), 1)
    try:
        m.compile()
    except Exception as exc:
        if not isinstance(exc, m.compile.__globals__["ModelError"]):
            raise
    else:
        raise AssertionError("the compile took a binary encoding in a fix")


def _binary_fixed(qv):
    m = qv.Model()
    m.fix(m.categorical(3, encoding="binary"), 1)
    return m


def _penalty_true(m, value):
    m.penalty = value
    return (m.penalty == value) or f"penalty reads {m.penalty}"


def _answer_true(a):
    """An answer whose values lie in their domains and whose feasibility and
    objective are those of its values, recomputed for the model of _group_model."""
    if a is None:
        return "no answer"
    vals = {v.name: a[v] for v in a.values}
    for var, val in a.values.items():
        if val is not None and val not in var.values:
            return f"{var.name} = {val} outside its domain"
    if not a.decoded:
        return True if not a.feasible else "feasible without a value for every variable"
    x, y, z = vals["x"], vals["y"], vals["z"]
    feasible = (x == 1) + (y == 2) == 1
    if a.feasible != feasible:
        return f"feasible = {a.feasible} for x={x}, y={y}, z={z}"
    obj = 2.0 * (y == 1) - (z == 1) + (x == 1) * (z == -1)
    if a.objective is None or not _close(a.objective, obj):
        return f"objective {a.objective}, the values give {obj}"
    return True


def _group_module():
    import quorvel as qv
    cases = []
    for tag, value, types in REAL_BAD:
        cases.append((f"onsager({tag})", lambda value=value: qv.onsager(value), _Raises(types)))
    for tag, value in REAL_EDGE:
        def check(v, value=value):
            b = abs(value)
            if math.isnan(value):
                return math.isnan(v) or "not NaN for NaN"
            bc = math.log(1 + math.sqrt(2)) / 2
            want = 0.0 if b <= bc else (1 - math.sinh(2 * b) ** -4) ** 0.125 if b < 300 else 1.0
            return _close(v, want, 1e-12) or f"not the Onsager magnetisation {want}"
        cases.append((f"onsager({tag})", lambda value=value: qv.onsager(value), check))
    for tag, value, types in U32_BAD:
        cases.append((f"bars_and_stripes({tag})", lambda value=value: qv.bars_and_stripes(value), _Raises(types)))
    for side in (0, 9, 2 ** 32 - 1):
        cases.append((f"bars_and_stripes({side})", lambda side=side: qv.bars_and_stripes(side), _Raises(qv.EbmError)))
    for side in (1, 3):
        cases.append((f"bars_and_stripes({side}) is its definition", lambda side=side: _bas_true(qv, side),
                      lambda v: v))
    cases += [
        ("hardware_threads()", lambda: qv.hardware_threads(), lambda v: (isinstance(v, int) and v >= 1) or "< 1"),
        ("shader()", lambda: qv.shader(), lambda v: ("sweep" in v and "@compute" in v) or "no compute entry"),
        ("prices()", lambda: qv.prices(),
         lambda v: all(isinstance(p.name, str) and p.name and (p.e_sample is None or p.e_sample >= 0)
                       for p in v) or "a bad price row"),
    ]
    return cases


def _bas_true(qv, side):
    got = qv.bars_and_stripes(side)
    want = set()
    for bits in itertools.product([-1, 1], repeat=side):
        rows = np.repeat(np.array(bits)[:, None], side, axis=1)
        want.add(rows.reshape(-1).tobytes())
        want.add(rows.T.reshape(-1).tobytes())
    have = [r.astype(np.int64).tobytes() for r in got]
    want = {np.frombuffer(w, dtype=np.int64).tobytes() for w in want}
    return (len(have) == len(set(have)) == len(want) and set(have) == want) or "not every picture once"


def _group_ommx_fuzz():
    import quorvel as qv
    rng = np.random.default_rng(20240611)
    valid = [_valid_ommx(qv, seed) for seed in range(4)]

    def judged(data):
        sim, offset = qv.Sim.from_ommx(data)
        if not (isinstance(offset, float) and math.isfinite(offset)):
            return f"offset {offset}"
        s = sim.spins
        if sim.n < 1 or s.shape != (sim.n,) or not np.all(np.abs(s) == 1):
            return "a Sim without +-1 spins"
        if not math.isfinite(sim.energy):
            return "a non-finite energy"
        sim.sweep(1)
        return True

    def mutate(data, k):
        b = bytearray(data)
        r = np.random.default_rng(k)
        for _ in range(int(r.integers(1, 5))):
            op = int(r.integers(0, 5))
            pos = int(r.integers(0, max(len(b), 1)))
            if op == 0 and b:
                b[pos % len(b)] = int(r.integers(0, 256))
            elif op == 1:
                b[pos:pos] = bytes(r.integers(0, 256, int(r.integers(1, 8))).astype(np.uint8))
            elif op == 2 and b:
                del b[pos:pos + int(r.integers(1, 8))]
            elif op == 3:
                b = b[:pos]
            else:
                b[pos:pos] = b[:int(r.integers(0, 16))]
        return bytes(b)

    doc = (qv.OmmxError,)
    cases = [(f"valid {i}", lambda d=d: judged(d), lambda v: v) for i, d in enumerate(valid)]
    for k in range(1200):
        n = int(rng.integers(0, 64))
        data = bytes(rng.integers(0, 256, n).astype(np.uint8))
        cases.append((f"random bytes #{k} ({n} bytes)", lambda d=data: judged(d), _Either(doc, lambda v: v)))
    for k in range(1500):
        data = mutate(valid[k % len(valid)], k)
        cases.append((f"mutated instance #{k}", lambda d=data: judged(d), _Either(doc, lambda v: v)))
    return cases


def _group_model_fuzz():
    """Random small models: compiled, solved by branch and bound, and each
    answer checked against the model's own rules on its values."""
    import quorvel as qv
    rng = np.random.default_rng(777)
    cases = []
    for k in range(40):
        plan = _random_model_plan(rng)
        cases.append((f"random model #{k}", lambda plan=plan: _solve_plan(qv, plan), _Either((qv.ModelError,),
                                                                                             lambda v: v)))
    return cases


def _random_model_plan(rng):
    sizes = [int(rng.integers(2, 4)) for _ in range(int(rng.integers(2, 4)))]
    rows = []
    for _ in range(int(rng.integers(0, 3))):
        lits = [(int(rng.integers(0, len(sizes))), None) for _ in range(int(rng.integers(1, 4)))]
        lits = [(v, int(rng.integers(0, sizes[v]))) for v, _ in lits]
        weights = [float(rng.integers(-2, 3)) for _ in lits]
        rows.append((lits, weights, ["<=", ">=", "=="][int(rng.integers(0, 3))], float(rng.integers(-1, 3))))
    obj = [((int(v), int(rng.integers(0, sizes[v]))), float(rng.normal()))
           for v in rng.integers(0, len(sizes), int(rng.integers(1, 5)))]
    return sizes, rows, obj


def _solve_plan(qv, plan):
    sizes, rows, obj = plan
    m = qv.Model()
    xs = [m.categorical(s) for s in sizes]
    for lits, weights, rel, rhs in rows:
        e = sum((w * (xs[v] == val) for (v, val), w in zip(lits, weights)), qv.Expr())
        m.add({"<=": e <= rhs, ">=": e >= rhs, "==": e == rhs}[rel])
    m.minimize(sum((w * (xs[v] == val) for (v, val), w in obj), qv.Expr()))
    m.penalty = 1e3
    m.compile()
    a = m.solve_by("branch")

    def holds(values):
        for lits, weights, rel, rhs in rows:
            lhs = sum(w * (values[v] == val) for (v, val), w in zip(lits, weights))
            if not {"<=": lhs <= rhs + 1e-9, ">=": lhs >= rhs - 1e-9, "==": abs(lhs - rhs) <= 1e-9}[rel]:
                return False
        return True

    def objective(values):
        return sum(w * (values[v] == val) for (v, val), w in obj)
    every = list(itertools.product(*[range(s) for s in sizes]))
    feasible = [vals for vals in every if holds(vals)]
    if not a.decoded:
        return (not a.feasible) or "feasible but undecoded"
    values = tuple(a[x] for x in xs)
    if a.feasible != holds(values):
        return f"feasible = {a.feasible} for {values}, whose rows hold: {holds(values)}"
    if a.feasible and not _close(a.objective, objective(values), 1e-9):
        return f"objective {a.objective}, its values give {objective(values)}"
    if a.feasible and a.proved:
        best = min(objective(v) for v in feasible)
        if a.objective > best + 1e-9:
            return f"proved optimum {a.objective} above the enumerated {best}"
    if feasible and a.proved and not a.feasible:
        return "proved optimal yet infeasible while a feasible assignment exists under a penalty of 1e3"
    return True


def _group_huge():
    """Valid arguments past this machine's memory, under an address-space
    limit so that they fail fast: each must raise MemoryError (or refuse the
    size), never end the process."""
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    import quorvel as qv
    doc = _doc(qv)
    sim = lambda: qv.Sim.square_lattice(3)  # noqa: E731
    big = 2 ** 32 - 1
    calls = [
        ("square_lattice(65535)", lambda: qv.Sim.square_lattice(65535)),
        ("rbm(2**32-1, 2**32-1)", lambda: qv.Sim.rbm(big, big)),
        ("rbm(10**5, 10**5)", lambda: qv.Sim.rbm(10 ** 5, 10 ** 5)),
        ("dbm(5, [2**31, 2**31])", lambda: qv.Sim.dbm(5, [2 ** 31, 2 ** 31])),
        ("planted_wishart(2**20)", lambda: qv.Sim.planted_wishart(2 ** 20, 1.0)),
        ("planted_frustrated(65535, 2**32-1)", lambda: qv.Sim.planted_frustrated(65535, big)),
        ("Hubo(2**32-1)", lambda: qv.Hubo(big)),
        ("zephyr(1000, 4)", lambda: qv.Sim.zephyr(1000, 4)),
        ("q7(65535, 65535)", lambda: qv.Sim.q7(65535, 65535, 1.0, 0.0)),
        ("collect(2**32-1)", lambda: sim().collect(big)),
        ("certify(2**32-1)", lambda: sim().certify(big)),
        ("sqa(2**32-1 slices)", lambda: sim().sqa(big)),
        ("anneal(2**32-1 rungs)", lambda: sim().anneal(0.1, 1.0, big, 1)),
        ("icm(2**32-1 rungs)", lambda: sim().icm(big)),
        ("popanneal(2**32-1)", lambda: sim().popanneal(big, 1, 1.0, 1)),
        ("ln_z_ais(2**32-1 rungs and chains)", lambda: sim().ln_z_ais(1.0, big, 1, big)),
        ("ln_z_ti(2**32-1 rungs)", lambda: sim().ln_z_ti(1.0, big, 1, big)),
        ("ln_z_bar(2**32-1 rungs)", lambda: sim().ln_z_bar(1.0, big, 1, big)),
        ("Ising(n=2**26).sim()", lambda: qv.Ising(np.zeros(2 ** 26)).sim()),
        ("categorical(2**32-1) compiled", lambda: (lambda m: (m.fix(m.categorical(big), 3), m.compile()))(qv.Model())),
        ("integer(-2**62, 2**62) compiled", lambda: (lambda m: (m.fix(m.integer(-2 ** 62, 2 ** 62), 3),
                                                               m.compile()))(qv.Model())),
    ]
    return [(label, thunk, _Either(doc, lambda v: True)) for label, thunk in calls]


_GROUP_BUILDERS = {
    "sim-args": _group_sim_args, "sim-closed": _group_sim_closed, "sim-empty": _group_sim_empty,
    "handles": _group_handles, "constructors": _group_constructors, "ising": _group_ising,
    "samples": _group_samples, "hubo": _group_hubo, "model": _group_model, "module": _group_module,
    "ommx-fuzz": _group_ommx_fuzz, "model-fuzz": _group_model_fuzz, "huge": _group_huge,
}


# ---- faults found, each shown by one call -----------------------------------
#
# Each entry: the label, the call, and the expectation it breaks today. They
# run one per child as the groups do.

def _fault_object_float_index():
    import quorvel as qv
    # rows of dtype object pass the integer-dtype check and are then cast,
    # so 0.5 is read as spin 0 and the pair (0.5, 1) silently becomes (0, 1)
    return qv.Ising(np.zeros(3), (np.array([0.5], dtype=object), np.array([1], dtype=object), [1.0]))


def _fault_unpickled_ising():
    import quorvel as qv

    class Crafted:
        def __reduce__(self):
            state = {"h": np.zeros(3), "rows": np.array([0, 1], np.int64), "cols": np.array([1, 2], np.int64),
                     "values": np.array([1.0, 2.0])}
            return (qv.Ising.__new__, (qv.Ising,), state)
    prob = pickle.loads(pickle.dumps(Crafted()))
    # the state's int64 indices are handed to the builder as if uint32: the
    # call either builds the wrong problem or refuses it as "cannot be held"
    sim = prob.sim()
    s = sim.spins
    return _close(sim.energy, -float(s[0] * s[1] + 2 * s[1] * s[2])) or "not the pickled problem"


def _overflowing_sim():
    qv, truth, prob, states, e, free = _env()
    # ln Z at this beta is beta * |ground energy|, past the largest double
    return prob.sim(), 1e308, truth.marginals(states, e, 1e308)


def _fault_ln_z_exact_overflow():
    sim, beta, _ = _overflowing_sim()
    try:
        v = sim.ln_z_exact(beta)
    except (ValueError, OverflowError):
        return True
    return (not math.isnan(v)) or "NaN returned for ln Z past the largest double"


def _fault_exact_log_z_overflow():
    sim, beta, _ = _overflowing_sim()
    try:
        v = sim.exact_log_z(beta)
    except MemoryError as exc:
        return f"MemoryError ({exc}) for a table of 8 entries whose ln Z overflows"
    except (ValueError, OverflowError):
        return True
    return (not math.isnan(v)) or "NaN"


def _fault_exact_marginals_overflow():
    sim, beta, want = _overflowing_sim()
    try:
        v = sim.exact_marginals(beta)
    except (ValueError, OverflowError):
        return True
    return np.allclose(v, want) or f"{v} returned, the enumerated marginals are {want}"


def _fault_samples_constructor():
    import quorvel as qv
    return qv.Samples(None, 0)


FAULTS = {
    "ln_z_exact-overflow": (_fault_ln_z_exact_overflow, "lambda v: v",
                            "lnz.py LnzMixin.ln_z_exact returns the library's NaN when the order is "
                            "narrow enough (ln Z past the largest double at beta 1e308)"),
    "exact_log_z-overflow": (_fault_exact_log_z_overflow, "lambda v: v",
                             "bounds.py _refusal names MemoryError for any NaN of a narrow order, "
                             "though here ln Z overflowed"),
    "exact_marginals-overflow": (_fault_exact_marginals_overflow, "lambda v: v",
                                 "bounds.py exact_marginals passes the library's NaN marginals on "
                                 "(qv_exact_marginals returned 1) at beta 1e308"),
    "object-float-index": (_fault_object_float_index, "_Raises(ValueError, TypeError)",
                           "problem.py Ising._read_j: object rows/cols skip the integer check and "
                           "astype(int64) truncates 0.5 to 0"),
    "unpickled-ising": (_fault_unpickled_ising, "lambda v: v",
                        "problem.py Ising.__setstate__ keeps any dtype and length, and "
                        "Sim._from_problem hands them to the builder as uint32/float64"),
    "samples-constructor": (_fault_samples_constructor, "_Raises(TypeError)",
                            "samples.py Samples.__init__ takes any object (AttributeError) and reaches "
                            "the library without the Sim's lock"),
}


def _child_fault(name):
    fn, expect, _ = FAULTS[name]
    print("START\t" + name, flush=True)
    ok, detail = _judge(fn, eval(expect))
    print("RESULT\t" + json.dumps({"label": name, "ok": ok, "detail": detail}), flush=True)
    print("ALL DONE", flush=True)


# cases of the groups that a FAULTS entry shows on its own
SHOWN_BY_FAULTS = {"exact_marginals(beta=1e308)", "ln_z_exact(beta=1e308)"}

_GROUP_BUILDERS.update({f"fault:{k}": None for k in FAULTS})
_child_plain = _child


def _child(group):  # noqa: F811 - faults run by name, groups by their builder
    if group.startswith("fault:"):
        return _child_fault(group.split(":", 1)[1])
    return _child_plain(group)


@pytest.mark.parametrize("name", sorted(FAULTS))
def test_faults_found_by_review_stay_fixed(name):
    _assert_group(f"fault:{name}")


def _group_harness_check():
    return [("a call that returns", lambda: 1, lambda v: v == 1),
            ("a call that ends the process", os.abort, lambda v: True),
            ("a call after the crash", lambda: 2, lambda v: v == 2)]


_GROUP_BUILDERS["harness-check"] = _group_harness_check


def test_a_crash_fails_its_group_naming_the_call():
    with pytest.raises(AssertionError, match="during 'a call that ends the process' \\(after 1 calls\\)"):
        _run_group("harness-check")
