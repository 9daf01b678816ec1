"""The Sim: a live chain over a pairwise problem, owning its library handle."""
import ctypes
import math

import numpy as np

from . import _check, _native, capi
from ._handle import Handle
from .bounds import BoundsMixin
from .gpu import GpuMixin
from .hardware import HardwareMixin
from .learning import LearningMixin
from .lnz import LnzMixin
from .samples import SamplesMixin
from .ommx import OmmxMixin
from .search import SearchMixin

__all__ = ["Sim", "hardware_threads", "onsager"]


def hardware_threads():
    """Logical processors this process may run on; 1 when unknown."""
    return int(capi.qv_hardware_threads())


def onsager(beta):
    """Spontaneous magnetisation of the square-lattice ferromagnet (J = 1) at
    beta, which depends on |beta| only; 0.0 at or below the critical beta,
    NaN for NaN."""
    return capi.qv_onsager(_check.real(beta, "beta"))


class Sim(SamplesMixin, SearchMixin, BoundsMixin, LnzMixin, LearningMixin, HardwareMixin, GpuMixin,
          OmmxMixin,
          Handle):
    """A pairwise spin problem with its spins, beta, seed, chain and results.

    Made by Ising(h, J).sim(beta, seed) or by a constructor (square_lattice,
    planted_frustrated, planted_wishart, pegasus, zephyr, q7, rbm, dbm,
    from_ommx). It owns its handle: close() frees it (also at the end of a
    with-block, or when collected); any call after close() raises ClosedError.
    Calls on one Sim from several threads take turns; two Sims run at once.

    A live Sim does not pickle: the library reads back no random state, sweep
    count, beta or seed, so a copy could not continue this chain. Send the
    problem (an Ising) and a seed instead.
    """

    _kind = "Sim"

    def __init__(self, *args, **kwargs):
        raise TypeError("make a Sim with Ising(h, J).sim(beta, seed) or a constructor such as "
                        "Sim.square_lattice(L, beta=..., seed=...)")

    @classmethod
    def _adopt(cls, ptr, beta, seed, problem=None):
        """Wraps a new handle the caller owns; ptr must be non-null."""
        obj = cls.__new__(cls)
        Handle.__init__(obj, ptr, capi.qv_free)
        obj._beta = float(beta)
        obj._seed = int(seed)
        obj._problem = problem
        obj._draws = 0  # bumped whenever the library's kept draws are replaced
        obj._graph_gen = 0  # bumped whenever training replaces the couplings
        return obj

    @classmethod
    def _from_problem(cls, problem, beta, seed):
        b = _check.beta(beta)
        sd = _check.u64(seed, "seed")
        builder = capi.qv_builder_new(problem.n)
        if not builder:
            raise MemoryError(f"a problem of {problem.n} spins cannot be held")
        try:
            h = np.ascontiguousarray(problem.h, dtype=np.float64)
            if _native.bias(builder, h) != problem.n:
                raise MemoryError("the builder refused a field")
            rows, cols, vals = (np.ascontiguousarray(a) for a in (problem._rows, problem._cols, problem._vals))
            if _native.couple(builder, rows, cols, vals) != len(vals):
                raise MemoryError(f"a problem of {problem.n} spins and {len(vals)} couplings cannot be held")
        except BaseException:
            capi.qv_builder_free(builder)
            raise
        ptr = capi.qv_builder_build(builder, b, sd)  # consumes the builder, null or not
        if not ptr:
            raise MemoryError(f"a problem of {problem.n} spins cannot be held")
        return cls._adopt(ptr, b, sd, problem)

    def _child(self, ptr, beta=None, seed=None):
        """A new Sim made from this one by the library (source beta and seed)."""
        return type(self)._adopt(ptr, self._beta if beta is None else beta,
                                 self._seed if seed is None else seed)

    # ---- constructors ----------------------------------------------------

    @classmethod
    def square_lattice(cls, L, J=1.0, *, beta=1.0, seed=0):
        """L x L torus (spin x + L*y) with coupling J to the right and lower
        neighbours. L = 0 gives a Sim of no spins; L >= 65536 raises ValueError."""
        L = _check.u32(L, "L")
        if L >= 65536:
            raise ValueError(f"L = {L}: the lattice side must be below 65536")
        J = _check.finite(J, "J")
        b, sd = _check.beta(beta), _check.u64(seed, "seed")
        ptr = capi.qv_ising2d_new(L, J, b, sd)
        if not ptr:
            raise MemoryError(f"a {L} x {L} lattice cannot be held")
        return cls._adopt(ptr, b, sd)

    @classmethod
    def planted_frustrated(cls, L, loops, *, beta=1.0, seed=0):
        """Planted frustrated loops on an L x L torus, known ground energy
        -2*loops (sim.ground_energy). Needs 3 <= L < 65536 and loops >= 1."""
        L, loops = _check.u32(L, "L"), _check.u32(loops, "loops")
        if not 3 <= L < 65536:
            raise ValueError(f"L = {L}: a planted instance needs 3 <= L < 65536")
        if loops < 1:
            raise ValueError("loops must be at least 1")
        b, sd = _check.beta(beta), _check.u64(seed, "seed")
        ptr = capi.qv_planted_frustrated(L, loops, sd, b)
        if not ptr:
            raise MemoryError(f"a planted instance of {L} x {L} spins and {loops} loops cannot be held")
        return cls._adopt(ptr, b, sd)

    @classmethod
    def planted_wishart(cls, n, alpha, *, beta=1.0, seed=0):
        """Planted Wishart instance of n spins and round(alpha*n) columns, known
        ground energy. Needs n >= 3 and alpha positive and finite."""
        n = _check.u32(n, "n")
        if n < 3:
            raise ValueError(f"n = {n}: a Wishart instance needs at least 3 spins")
        alpha = _check.real(alpha, "alpha")
        if not (math.isfinite(alpha) and alpha > 0):
            raise ValueError(f"alpha = {alpha} must be positive and finite")
        b, sd = _check.beta(beta), _check.u64(seed, "seed")
        ptr = capi.qv_planted_wishart(n, alpha, sd, b)
        if not ptr:
            raise MemoryError(f"a Wishart instance of {n} spins cannot be held")
        return cls._adopt(ptr, b, sd)

    # ---- state -----------------------------------------------------------

    @property
    def problem(self):
        """The Ising this Sim was built from; None for a constructor's Sim and
        after training has replaced its couplings."""
        return self._problem

    @property
    def n(self):
        """Number of spins."""
        with self._lock:
            return int(capi.qv_len(self._live()))

    def _spins_locked(self, p):
        return _check.copy_at(capi.qv_spins(p), capi.qv_len(p))

    @property
    def spins(self):
        """A copy of the spins, an int8 array of +1 and -1. Setting takes any
        integer array of length n holding only +1 and -1 (ValueError otherwise)."""
        with self._lock:
            return self._spins_locked(self._live())

    @spins.setter
    def spins(self, values):
        with self._lock:
            p = self._live()
            a = _check.spins(values, capi.qv_len(p))
            if not capi.qv_set_spins(p, _check.as_ptr(a, ctypes.c_int8), len(a)):
                raise ValueError("the library refused the spins")

    @property
    def beta(self):
        """Inverse temperature of the chain calls (sweep, collect, certify).
        anneal leaves it at its beta_end. Setting NaN raises ValueError."""
        return self._beta

    @beta.setter
    def beta(self, value):
        b = _check.beta(value)
        with self._lock:
            capi.qv_set_beta(self._live(), b)
            self._beta = b

    @property
    def seed(self):
        """The seed the Sim was made with."""
        return self._seed

    @property
    def energy(self):
        """Energy of the current spins."""
        with self._lock:
            return capi.qv_energy(self._live())

    @property
    def magnetization(self):
        """Mean spin (NaN for a Sim of no spins)."""
        with self._lock:
            return capi.qv_magnetization(self._live())

    def field(self, i):
        """Local field h_i + sum_j J_ij s_j; IndexError for i >= n."""
        i = _check.u32(i, "i")
        with self._lock:
            p = self._live()
            _check.index(i, capi.qv_len(p))
            return capi.qv_field(p, i)

    @property
    def ground_energy(self):
        """Ground energy known by construction, or None when unknown."""
        with self._lock:
            e = capi.qv_ground_energy(self._live())
        return _check.unknown_none(e)

    @property
    def updates(self):
        """Spin updates counted by the Sim's energy ledger."""
        with self._lock:
            return int(capi.qv_ledger_updates(self._live()))

    @property
    def joules_q7(self):
        """The ledger priced with the Q7 row, in joules."""
        with self._lock:
            return capi.qv_ledger_joules_q7(self._live())

    @property
    def threads_used(self):
        """Workers of the last parallel sweep; 0 before the first."""
        with self._lock:
            return int(capi.qv_threads_used(self._live()))

    # ---- sampling --------------------------------------------------------

    def sweep(self, n=1, threads=1):
        """Runs n heat-bath sweeps continuing the chain at sim.beta: serial
        (qv_sweep) with threads=1, else by colour classes on up to `threads`
        workers (qv_sweep_par; 0: all processors). Returns the sweep count."""
        n = _check.u32(n, "n")
        threads = _check.u32(threads, "threads")
        with self._lock:
            p = self._live()
            if threads == 1:
                return capi.qv_sweep(p, n)
            return capi.qv_sweep_par(p, n, threads)

    def anneal(self, beta_start, beta_end, rungs, sweeps):
        """Anneals from a random start along rungs geometric betas from
        beta_start to beta_end, sweeps sweeps each, keeping the best state in
        the spins; returns its energy. Leaves sim.beta at beta_end. Raises
        ValueError unless rungs >= 2, sweeps >= 1 and 0 < beta_start < beta_end."""
        b0, b1 = _check.real(beta_start, "beta_start"), _check.real(beta_end, "beta_end")
        rungs, sweeps = _check.u32(rungs, "rungs"), _check.u32(sweeps, "sweeps")
        self._check_ladder(b0, b1, rungs, sweeps)
        with self._lock:
            e = capi.qv_anneal(self._live(), b0, b1, rungs, sweeps)
            if math.isnan(e):
                raise MemoryError(f"a ladder of {rungs} rungs cannot be held")
            self._beta = b1
            return e

    @staticmethod
    def _check_ladder(b0, b1, rungs, sweeps):
        if not (0 < b0 < b1):
            raise ValueError(f"anneal needs 0 < beta_start < beta_end, got {b0} and {b1}")
        if rungs < 2 or sweeps < 1:
            raise ValueError(f"anneal needs rungs >= 2 and sweeps >= 1, got {rungs} and {sweeps}")

    def __reduce__(self):
        raise TypeError("a live Sim does not pickle: the library reads back no random state, sweep "
                        "count, beta or seed, so a copy could not continue its chain; send the "
                        "problem (an Ising) and a seed instead, and build the Sim where it runs")

    def __repr__(self):
        if self._ptr is None:
            return "<Sim closed>"
        return f"<Sim n={self.n} beta={self._beta} seed={self._seed}>"
