"""Boltzmann machines: bars-and-stripes against their definition, the exact
log-likelihood against enumeration, training, and every refusal."""
import itertools
import math
import threading

import numpy as np
import pytest

import quorvel as qv
from quorvel import _check, capi
import truth

LN2 = math.log(2.0)


def bars_and_stripes_truth(side):
    """Every picture with a subset of whole rows, or of whole columns, at +1."""
    out = set()
    for chosen in itertools.product((False, True), repeat=side):
        for axis in (0, 1):
            pic = -np.ones((side, side), dtype=np.int8)
            if axis == 0:
                pic[np.array(chosen), :] = 1
            else:
                pic[:, np.array(chosen)] = 1
            out.add(tuple(pic.reshape(-1)))
    return out


def library_energies(sim):
    """The Sim's own energy of every state in truth.all_states order."""
    states = truth.all_states(sim.n)
    keep = sim.spins
    e = np.empty(len(states))
    for k, s in enumerate(states):
        sim.spins = s
        e[k] = sim.energy
    sim.spins = keep
    return states, e


def log_likelihood_truth(states, e, data):
    """Mean over the rows of ln P(visible = row) at beta 1, hidden summed out."""
    data = np.asarray(data)
    cols = data.shape[1]
    lw = -e
    total = np.logaddexp.reduce(lw)
    result = 0.0
    for row in data:
        match = np.all(states[:, :cols] == row, axis=1)
        result += np.logaddexp.reduce(lw[match]) - total
    return result / len(data)


def ising_sim(n, seed, beta=1.0):
    h, r, c, v = truth.random_problem(n, 0.5, seed)
    return qv.Ising(h, (r, c, v)).sim(beta=beta, seed=seed), truth.energies(h, r, c, v, truth.all_states(n))


# ---- bars and stripes --------------------------------------------------------

@pytest.mark.parametrize("side", range(1, 9))
def test_bars_and_stripes_match_their_definition(side):
    rows = qv.bars_and_stripes(side)
    assert rows.dtype == np.int8 and rows.shape == (2 ** (side + 1) - 2, side * side)
    got = [tuple(r) for r in rows]
    assert len(set(got)) == len(got)
    assert set(got) == bars_and_stripes_truth(side)
    for r in rows:  # every picture is all bars or all stripes
        pic = r.reshape(side, side)
        assert np.all(pic == pic[:, :1]) or np.all(pic == pic[:1, :])


@pytest.mark.parametrize("side,exc", [(0, qv.EbmError), (9, qv.EbmError), (-1, OverflowError),
                                      (2**32, OverflowError), (2.0, TypeError)])
def test_bars_and_stripes_refusals(side, exc):
    with pytest.raises(exc) as info:
        qv.bars_and_stripes(side)
    if exc is qv.EbmError:
        assert "side" in str(info.value)


# ---- machines and the exact likelihood --------------------------------------

@pytest.mark.parametrize("n,cols,seed,beta", [
    (6, 6, 1, 1.0), (8, 3, 2, 1.0), (8, 1, 3, 1.0), (9, 5, 4, 2.5), (10, 7, 5, 0.2),
])
def test_log_likelihood_equals_enumeration(n, cols, seed, beta):
    sim, e = ising_sim(n, seed, beta)  # the Sim's beta must not enter: scored at beta 1
    rng = np.random.default_rng(seed)
    data = rng.choice(np.array([-1, 1], dtype=np.int64), size=(7, cols))
    data[3] = data[0]  # a repeated row counts twice
    spins = sim.spins
    want = log_likelihood_truth(truth.all_states(n), e, data)
    assert sim.log_likelihood(data) == pytest.approx(want, abs=1e-9)
    np.testing.assert_array_equal(sim.spins, spins)
    sim.close()


@pytest.mark.parametrize("visible,layers", [(1, [0]), (2, [3]), (4, [6]), (3, [2, 2]), (2, [3, 0, 2])])
def test_new_machines_have_their_units_and_zero_weights(visible, layers):
    m = qv.Sim.rbm(visible, layers[0], seed=1) if len(layers) == 1 else qv.Sim.dbm(visible, layers, seed=1)
    with m:
        assert m.n == visible + sum(layers)
        assert m.energy == 0.0
        for cols in range(1, visible + 1):  # all weights 0: every pattern has 2^-cols
            data = qv.bars_and_stripes(1)[:, :1].repeat(cols, axis=1)
            assert m.log_likelihood(data) == pytest.approx(-cols * LN2, abs=1e-12)


@pytest.mark.parametrize("visible,layers", [(2, [3]), (2, [3, 0, 2]), (3, [2, 4])])
def test_machine_couplings_join_adjacent_layers_only(visible, layers):
    m = qv.Sim.rbm(visible, layers[0]) if len(layers) == 1 else qv.Sim.dbm(visible, layers)
    with m:
        bounds = np.cumsum([0, visible] + layers)
        layer_of = np.repeat(np.arange(len(bounds) - 1), np.diff(bounds))
        nbr = m.gpu_layout().nbr
        for i in range(m.n):
            got = set(int(j) for j in nbr[i]) - {i}  # padding slots repeat i
            li = layer_of[i]
            want = {j for j in range(m.n) if abs(layer_of[j] - li) == 1}
            assert got == want


def test_training_raises_the_likelihood_of_bars_and_stripes():
    data = qv.bars_and_stripes(2)
    with qv.Sim.rbm(4, 4, beta=0.5, seed=2) as m, qv.Sim.rbm(4, 4, beta=0.5, seed=2) as again:
        before = m.log_likelihood(data)
        assert before == pytest.approx(-4 * LN2, abs=1e-12)
        spins = m.spins
        m.train(data, seed=5)
        after = m.log_likelihood(data)
        assert after > before + 0.3
        assert after <= -math.log(len(data)) + 1e-9  # 6 distinct rows: at most ln(1/6)
        # the trained weights' likelihood, recomputed from the Sim's own energies
        states, e = library_energies(m)
        assert after == pytest.approx(log_likelihood_truth(states, e, data), abs=1e-9)
        np.testing.assert_array_equal(m.spins, spins)
        assert m.beta == 0.5
        again.train(data, seed=5)
        assert again.log_likelihood(data) == after  # the same seed trains the same weights


def test_training_makes_earlier_samples_energies_stale():
    with qv.Sim.rbm(3, 2, seed=1) as m:
        draws = m.collect(32)
        data = np.array([[1, -1, 1], [-1, 1, -1]], dtype=np.int16)
        m.train(data, epochs=5, seed=1)
        with pytest.raises(qv.StaleError):
            draws.energies


def test_ebm_texts_are_read_on_the_calling_thread():
    errors = []

    def refuse(call, word):
        for _ in range(200):
            try:
                call()
            except qv.EbmError as e:
                if word not in str(e):
                    errors.append(str(e))
            else:
                errors.append("no refusal")

    a = threading.Thread(target=refuse, args=(lambda: qv.Sim.rbm(0, 3), "visible"))
    b = threading.Thread(target=refuse, args=(lambda: qv.bars_and_stripes(9), "side"))
    a.start(), b.start()
    a.join(), b.join()
    assert errors == []


# ---- refusals -------------------------------------------------------------------

BAD_DATA = [  # data for a 4-spin machine, and why it is refused
    (np.array([1, -1, 1]), "one-dimensional"),
    (np.ones((2, 2, 2), dtype=np.int8), "three-dimensional"),
    (np.ones((0, 3), dtype=np.int8), "no rows"),
    (np.ones((3, 0), dtype=np.int8), "no columns"),
    (np.ones((2, 5), dtype=np.int8), "more columns than spins"),
    (np.array([[1, 0, -1]]), "a zero"),
    (np.array([[1, 2, -1]]), "a two"),
    (np.array([[1, -1], [300, 1]], dtype=np.int64), "300, which is 44 as a byte"),
    (np.array([[257, -1]], dtype=np.int16), "257, which is 1 as a byte"),
    (np.array([[-255, 1]], dtype=np.int16), "-255, which is 1 as a byte"),
    (np.array([[0.5, 1.0]]), "a half"),
    (np.array([[True, False]]), "bools"),
    (np.array([["1", "-1"]]), "strings"),
]


@pytest.mark.parametrize("data,why", BAD_DATA, ids=[w for _, w in BAD_DATA])
@pytest.mark.parametrize("method", ["log_likelihood", "train"])
def test_bad_data_is_refused_before_the_library(data, why, method):
    with qv.Sim.rbm(2, 2, seed=1) as m:
        m.train(qv.bars_and_stripes(1).repeat(2, axis=1), epochs=3)
        ok = np.array([[1, -1], [-1, -1]])
        before = m.log_likelihood(ok)
        with pytest.raises(ValueError):
            getattr(m, method)(data)
        assert m.log_likelihood(ok) == before


@pytest.mark.parametrize("method", ["log_likelihood", "train"])
def test_row_count_beyond_32_bits_overflows(method):
    data = np.broadcast_to(np.ones((1, 2), dtype=np.int8), (2**32, 2))
    with qv.Sim.rbm(2, 1) as m:
        with pytest.raises(OverflowError):
            getattr(m, method)(data)


def test_likelihood_refused_above_22_spins_with_the_library_text():
    with qv.Sim.rbm(3, 20) as m:
        with pytest.raises(qv.EbmError) as info:
            m.log_likelihood(np.ones((1, 3), dtype=np.int8))
        assert "23" in str(info.value) and "22" in str(info.value)


@pytest.mark.parametrize("rate,word", [(math.nan, "rate"), (math.inf, "rate"), (-math.inf, "rate"),
                                       (1.7e308, "non-finite")])
def test_training_refusals_leave_the_machine_unchanged(rate, word):
    data = qv.bars_and_stripes(2)
    with qv.Sim.rbm(4, 2, seed=3) as m:
        m.train(data, epochs=20, seed=1)
        before = m.log_likelihood(data)
        with pytest.raises(qv.EbmError, match=word):
            m.train(data, epochs=30, rate=rate, batch=1, seed=2)  # 1.7e308 per row overflows
        assert m.log_likelihood(data) == before



@pytest.mark.parametrize("kwargs,exc", [
    ({"epochs": 2**32}, OverflowError), ({"free_sweeps": -1}, OverflowError),
    ({"clamped_sweeps": 2**32}, OverflowError), ({"batch": -2}, OverflowError),
    ({"seed": 2**64}, OverflowError), ({"seed": -1}, OverflowError),
    ({"epochs": 1.5}, TypeError), ({"rate": None}, TypeError),
])
def test_training_argument_refusals(kwargs, exc):
    with qv.Sim.rbm(4, 2) as m:
        with pytest.raises(exc):
            m.train(qv.bars_and_stripes(2), **kwargs)


@pytest.mark.parametrize("make,exc", [
    (lambda: qv.Sim.rbm(0, 3), qv.EbmError),
    (lambda: qv.Sim.dbm(0, [2]), qv.EbmError),
    (lambda: qv.Sim.dbm(2, []), qv.EbmError),
    (lambda: qv.Sim.rbm(2**20, 2**20), MemoryError),
    (lambda: qv.Sim.dbm(2**20, [2**20, 4]), MemoryError),
    (lambda: qv.Sim.rbm(2, 2, beta=math.nan), ValueError),
    (lambda: qv.Sim.dbm(2, [2], beta=math.nan), ValueError),
    (lambda: qv.Sim.rbm(2**32, 1), OverflowError),
    (lambda: qv.Sim.rbm(1, -1), OverflowError),
    (lambda: qv.Sim.rbm(1, 1, seed=-1), OverflowError),
    (lambda: qv.Sim.dbm(2, [2, 2**32]), OverflowError),
    (lambda: qv.Sim.dbm(2, 3), TypeError),
])
def test_machine_constructor_refusals(make, exc):
    with pytest.raises(exc):
        make()


@pytest.mark.parametrize("call,args", [
    (capi.qv_ebm_rbm, (0, 3, 1.0, 0)),
    (capi.qv_ebm_dbm, (2, None, 0, 1.0, 0)),
])
def test_constructor_refusal_carries_the_whole_library_text(call, args):
    assert not call(*args)
    text = _check.text(capi.qv_ebm_error)
    assert text
    with pytest.raises(qv.EbmError) as info:
        qv.Sim.rbm(0, 3) if call is capi.qv_ebm_rbm else qv.Sim.dbm(2, [])
    assert str(info.value) == text


@pytest.mark.parametrize("method,args", [
    ("log_likelihood", (np.ones((1, 2), dtype=np.int8),)),
    ("train", (np.ones((1, 2), dtype=np.int8),)),
])
def test_closed_machine_raises(method, args):
    m = qv.Sim.rbm(2, 2)
    m.close()
    with pytest.raises(qv.ClosedError):
        getattr(m, method)(*args)
