"""Bulk loops over the exports: in the helper library qvhost when it is
present, else the same loops in Python (slower by about a microsecond per
element, same results)."""
import ctypes
from ctypes import POINTER, c_double, c_int8, c_uint32, c_uint64

import numpy as np

from . import capi
from ._loader import load_host

_host = load_host()
if _host is not None:
    _host.qvh_couple.restype = c_uint64
    _host.qvh_couple.argtypes = [POINTER(capi.QvBuilder), c_uint64, POINTER(c_uint32),
                                 POINTER(c_uint32), POINTER(c_double)]
    _host.qvh_bias.restype = c_uint32
    _host.qvh_bias.argtypes = [POINTER(capi.QvBuilder), c_uint32, POINTER(c_double)]
    _host.qvh_states.restype = c_uint32
    _host.qvh_states.argtypes = [POINTER(capi.QvSim), c_uint32, c_uint32, c_uint32, POINTER(c_int8)]
    _host.qvh_hubo_energies.restype = c_uint32
    _host.qvh_hubo_energies.argtypes = [POINTER(capi.QvHubo), c_uint32, c_uint32, POINTER(c_int8),
                                        POINTER(c_double)]

HAVE_HOST = _host is not None


def _p(a, t):
    return a.ctypes.data_as(POINTER(t))


def couple(builder, rows, cols, values):
    """Appends the couplings; the number taken before the first refusal.
    rows, cols: contiguous uint32; values: contiguous float64."""
    m = len(values)
    if _host is not None:
        return _host.qvh_couple(builder, m, _p(rows, c_uint32), _p(cols, c_uint32), _p(values, c_double))
    f = capi.qv_builder_couple
    for k, (i, j, w) in enumerate(zip(rows.tolist(), cols.tolist(), values.tolist())):
        if not f(builder, i, j, w):
            return k
    return m


def bias(builder, h):
    """Adds the fields (contiguous float64 of length n); spins done before a refusal."""
    n = len(h)
    if _host is not None:
        return _host.qvh_bias(builder, n, _p(h, c_double))
    f = capi.qv_builder_bias
    for k, v in enumerate(h.tolist()):
        if v != 0.0 and not f(builder, k, v):
            return k
    return n


def states(sim, first, count, n):
    """(count, n) int8 array of collected states first..first+count-1."""
    out = np.empty((count, n), dtype=np.int8)
    if count == 0 or n == 0:
        return out
    if _host is not None:
        got = _host.qvh_states(sim, first, count, n, _p(out, c_int8))
    else:
        f = capi.qv_samples_state
        row = (c_int8 * n)()
        got = count
        for k in range(count):
            if f(sim, first + k, row, n) != n:
                got = k
                break
            out[k] = np.frombuffer(row, dtype=np.int8)
    if got != count:
        raise RuntimeError(f"the library returned {got} of {count} states")
    return out


def hubo_energies(hubo, states_block):
    """Energies of the rows of a (k, n) int8 block under a Hubo's terms."""
    k, n = states_block.shape
    out = np.empty(k, dtype=np.float64)
    block = np.ascontiguousarray(states_block, dtype=np.int8)
    if k == 0:
        return out
    if _host is not None:
        got = _host.qvh_hubo_energies(hubo, k, n, _p(block, c_int8), _p(out, c_double))
    else:
        got = k
        for r in range(k):
            if not capi.qv_hubo_set_spins(hubo, _p(block[r], c_int8), n):
                got = r
                break
            out[r] = capi.qv_hubo_energy(hubo)
    if got != k:
        raise RuntimeError(f"the library refused state {got} of {k}")
    return out


del ctypes
