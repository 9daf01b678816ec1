"""OMMX bytes of compiled models read back as Sims, against the compiled
energies on every state."""
import math
import threading

import numpy as np
import pytest

import quorvel as qv
from quorvel import _check, capi

import truth


def small_model(maximise):
    m = qv.Model()
    x = m.integer(0, 2, name="x")
    y = m.binary(name="y")
    z = m.categorical(3, name="z")
    m.add(2 * (x == 2) + y <= 2)
    m.not_equal(x, z, price=1.5)
    objective = 3 * (x == 2) + (x == 1) * y - 0.5 * (z == 0) * y * (x == 0)
    (m.maximize if maximise else m.minimize)(objective)
    m.compile()
    return m


def compiled_energies(m, states):
    n, h, rows, cols, vals = truth.qvp_problem(m.to_qvp())
    assert n == states.shape[1]
    return truth.energies(h, rows, cols, vals, states)


@pytest.mark.parametrize("maximise", [False, True])
def test_ommx_read_back_matches_the_compiled_energies(maximise):
    m = small_model(maximise)
    data = m.to_ommx()
    sim, offset = qv.Sim.from_ommx(data, beta=0.5, seed=3)
    assert sim.n == m.compile() and sim.beta == 0.5 and sim.seed == 3
    states = truth.all_states(sim.n)
    e = compiled_energies(m, states)
    got = []
    for s in states:
        sim.spins = s
        got.append(sim.energy + offset)
    np.testing.assert_allclose(got, e, rtol=1e-12, atol=1e-9)
    # the objective at x = 0 (every spin -1) is the instance's constant term
    assert e[0] == pytest.approx(m.ommx_constant, abs=1e-9)


def test_answer_energy_is_a_compiled_energy():
    m = small_model(False)
    ans = m.solve_by("branch")
    sim, offset = qv.Sim.from_ommx(m.to_ommx())
    e = compiled_energies(m, truth.all_states(sim.n))
    assert ans.energy == pytest.approx(e.min(), abs=1e-9)


def test_refused_bytes_raise_the_library_text():
    with pytest.raises(qv.OmmxError) as err:
        qv.Sim.from_ommx(b"\x0f not an instance")
    assert str(err.value) == _check.text(capi.qv_ommx_error) != ""


def test_the_message_is_the_calling_threads():
    errors = {}

    def refuse(name, data):
        try:
            qv.Sim.from_ommx(data)
        except qv.OmmxError as e:
            errors[name] = str(e)

    threads = [threading.Thread(target=refuse, args=("garbage", b"\x0f\x0f")),
               threading.Thread(target=refuse, args=("empty", b""))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name, data in (("garbage", b"\x0f\x0f"), ("empty", b"")):
        with pytest.raises(qv.OmmxError) as err:
            qv.Sim.from_ommx(data)
        assert errors[name] == str(err.value) != ""


ARGUMENTS = [
    ("not-bytes", TypeError, lambda d: qv.Sim.from_ommx("text")),
    ("nan-beta", ValueError, lambda d: qv.Sim.from_ommx(d, beta=math.nan)),
    ("seed-overflow", OverflowError, lambda d: qv.Sim.from_ommx(d, seed=2 ** 64)),
    ("truncated", qv.OmmxError, lambda d: qv.Sim.from_ommx(d[: len(d) // 2])),
]


@pytest.mark.parametrize("exc, call", [c[1:] for c in ARGUMENTS], ids=[c[0] for c in ARGUMENTS])
def test_argument_refusals(exc, call):
    with pytest.raises(exc):
        call(small_model(False).to_ommx())


def test_bytearray_and_memoryview_are_read_alike():
    data = small_model(True).to_ommx()
    a, oa = qv.Sim.from_ommx(data)
    b, ob = qv.Sim.from_ommx(memoryview(bytearray(data)))
    assert oa == ob and a.n == b.n and a.energy == b.energy
