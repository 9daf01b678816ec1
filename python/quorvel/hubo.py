"""Higher-order problems over ±1 spins: E(s) = -sum_t w_t prod_{i in t} s_i,
with their own Metropolis anneal (no ancillas: terms of any arity stay as
they are)."""
import ctypes
import math

import numpy as np

from . import _check, capi
from ._handle import Handle
from .errors import HuboError

__all__ = ["Hubo"]


def _rebuild(n, terms, spins):
    h = Hubo(n)
    for variables, weight in terms:
        h.add(variables, weight)
    h.spins = spins
    return h


class Hubo(Handle):
    """A higher-order problem of n spins (all +1 at first, no terms).

    h.add(variables, weight) adds the term -weight * prod s_i for any
    number of distinct variables; refusals of the library (no variable, a
    repeated one, a non-finite weight, a refused ladder) raise HuboError
    with its text, an index at or above n IndexError. It owns its handle.

    Pickling: a Hubo pickles to one with the same n, the terms the package
    added and the same spins; the anneal counters (proposals, accepted) and
    the ledger (joules_q7) start afresh, as they describe runs, not the
    problem. One made by Hubo.from_sim refuses, as its Sim does: send the
    problem and build it where it runs.
    """

    _kind = "Hubo"

    def __init__(self, n):
        n = _check.u32(n, "n")
        if n == 0:
            raise ValueError("a Hubo needs at least one spin")
        ptr = capi.qv_hubo_new(n)
        if not ptr:
            raise MemoryError(f"a Hubo of {n} spins cannot be held")
        Handle.__init__(self, ptr, capi.qv_hubo_free)
        self._added = []       # (variables, weight) added through the package
        self._from_sim = False

    @classmethod
    def from_sim(cls, sim):
        """A Hubo of the Sim's problem: its non-zero fields as one-spin terms,
        its couplings (zero ones too) as two-spin terms, and a copy of its
        spins. ValueError for a non-finite field or coupling."""
        from .sim import Sim
        if not isinstance(sim, Sim):
            raise TypeError(f"from_sim takes a Sim, not {type(sim).__name__}")
        with sim._lock:
            ptr = capi.qv_hubo_from_sim(sim._live())
        if not ptr:
            raise ValueError("the Sim has a non-finite field or coupling")
        obj = cls.__new__(cls)
        Handle.__init__(obj, ptr, capi.qv_hubo_free)
        obj._added, obj._from_sim = [], True
        return obj

    def _error(self, p):
        return _check.text(capi.qv_hubo_error, p)

    def add(self, variables, weight):
        """Adds the term -weight * prod_{i in variables} s_i (the variables
        distinct, at least one)."""
        vs = [_check.u32(v, "variable") for v in variables]
        w = _check.real(weight, "weight")
        with self._lock:
            p = self._live()
            n = capi.qv_hubo_len(p)
            for v in vs:
                _check.index(v, n)
            if 1 <= len(vs) <= 4:
                ok = capi.qv_hubo_term(p, len(vs), w, *(vs + [0] * (4 - len(vs))))
            else:
                try:
                    capi.qv_hubo_vars_clear(p)
                    ok = all(capi.qv_hubo_var(p, v) for v in vs)
                    ok = ok and capi.qv_hubo_vars(p) == len(vs) and capi.qv_hubo_add(p, w)
                finally:
                    capi.qv_hubo_vars_clear(p)
            if not ok:
                raise HuboError(self._error(p))
            self._added.append((tuple(vs), w))

    @property
    def terms(self):
        """Number of terms."""
        with self._lock:
            return int(capi.qv_hubo_terms(self._live()))

    @property
    def n(self):
        """Number of spins."""
        with self._lock:
            return int(capi.qv_hubo_len(self._live()))

    @property
    def max_arity(self):
        """The largest number of variables in a term; 0 with no terms."""
        with self._lock:
            return int(capi.qv_hubo_max_arity(self._live()))

    @property
    def ancillas_avoided(self):
        """Sum over the terms of max(arity - 2, 0): the ancillas a reduction
        to pairwise form would add."""
        with self._lock:
            return int(capi.qv_hubo_ancillas_avoided(self._live()))

    @property
    def energy(self):
        """Energy of the current spins."""
        with self._lock:
            return capi.qv_hubo_energy(self._live())

    def delta(self, i):
        """Energy change of flipping spin i; IndexError for i >= n."""
        i = _check.u32(i, "i")
        with self._lock:
            p = self._live()
            _check.index(i, capi.qv_hubo_len(p))
            return capi.qv_hubo_delta(p, i)

    @property
    def spins(self):
        """A copy of the spins (int8, ±1). Setting takes any integer array of
        length n holding only +1 and -1 (ValueError otherwise)."""
        with self._lock:
            p = self._live()
            return _check.copy_at(capi.qv_hubo_spins(p), capi.qv_hubo_len(p))

    @spins.setter
    def spins(self, values):
        with self._lock:
            p = self._live()
            a = _check.spins(values, capi.qv_hubo_len(p))
            if not capi.qv_hubo_set_spins(p, _check.as_ptr(a, ctypes.c_int8), len(a)):
                raise HuboError(self._error(p))

    def read_into(self, out):
        """Copies the spins into out, a writable C-contiguous int8 array of
        length n, without allocating; returns out."""
        if not (isinstance(out, np.ndarray) and out.dtype == np.int8 and out.ndim == 1
                and out.flags.c_contiguous and out.flags.writeable):
            raise ValueError("out must be a writable contiguous one-dimensional int8 array")
        with self._lock:
            p = self._live()
            n = capi.qv_hubo_len(p)
            if out.shape[0] != n:
                raise ValueError(f"out has length {out.shape[0]}, the Hubo has {n} spins")
            capi.qv_hubo_read(p, _check.as_ptr(out, ctypes.c_int8), n)
        return out

    def anneal(self, beta_min=0.0, beta_max=0.0, rungs=0, sweeps=0, seed=0):
        """Metropolis anneal from a random state along a geometric ladder (0
        picks beta 0.05 and 8.0, 200 rungs, 8 sweeps); the spins become the
        best state met, whose energy is returned. A refused ladder raises
        HuboError with the library's text."""
        b0, b1 = _check.real(beta_min, "beta_min"), _check.real(beta_max, "beta_max")
        rungs, sweeps = _check.u32(rungs, "rungs"), _check.u32(sweeps, "sweeps")
        seed = _check.u64(seed, "seed")
        with self._lock:
            p = self._live()
            e = capi.qv_hubo_anneal(p, b0, b1, rungs, sweeps, seed)
            if math.isnan(e):
                raise HuboError(self._error(p))
            return e

    @property
    def proposals(self):
        """Moves proposed by the last anneal (n per sweep); 0 before one."""
        with self._lock:
            return int(capi.qv_hubo_proposals(self._live()))

    @property
    def accepted(self):
        """Moves accepted by the last anneal; 0 before one."""
        with self._lock:
            return int(capi.qv_hubo_accepted(self._live()))

    @property
    def joules_q7(self):
        """The ledger (anneal updates only) priced with the Q7 row, in joules."""
        with self._lock:
            return capi.qv_hubo_joules_q7(self._live())

    def __reduce__(self):
        with self._lock:
            p = self._live()
            if self._from_sim:
                raise TypeError("a Hubo made by Hubo.from_sim does not pickle, as its Sim does "
                                "not: send the problem (an Ising) and call from_sim where it runs")
            return (_rebuild, (int(capi.qv_hubo_len(p)), tuple(self._added), self.spins))

    def __repr__(self):
        if self._ptr is None:
            return "<Hubo closed>"
        return f"<Hubo n={self.n} terms={self.terms} max_arity={self.max_arity}>"
