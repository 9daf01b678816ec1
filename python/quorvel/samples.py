"""Collected draws of a Sim's chain, their statistics and certificate."""
import ctypes
import math
from dataclasses import dataclass
from typing import NamedTuple, Optional, Tuple

from . import _check, _native, capi
from .errors import ClosedError, StaleError

__all__ = ["Estimate", "Certificate", "Samples"]


class Estimate(NamedTuple):
    """A statistic of correlated draws: mean, standard error, effective sample
    size and the autocorrelation time behind the error."""
    mean: float
    stderr: float
    ess: float
    tau: float


def _interval(lo, hi):
    return None if math.isnan(lo) and math.isnan(hi) else (lo, hi)


@dataclass(frozen=True)
class Certificate:
    """The library's judgement of a set of draws.

    passed: no test raised a finding (which does not prove the draws good: a
    chain stuck in one valley can pass). beta_eff: the fitted effective beta
    (None without a fit), beta_interval its 95% interval (None without a
    fit); tau and ess: the
    autocorrelation time judged and the effective sample size N / (2 tau);
    tv: total variation to the exact distribution and floor its sampling-noise
    floor, both None where not computed (more than 20 spins); findings: the
    library's texts.
    """
    passed: bool
    beta_eff: Optional[float]
    beta_interval: Optional[Tuple[float, float]]
    tau: float
    ess: float
    tv: Optional[float]
    floor: Optional[float]
    findings: Tuple[str, ...]

    @classmethod
    def _read(cls, p):
        findings = tuple(_check.text(capi.qv_cert_finding, p, i) for i in range(capi.qv_cert_findings(p)))
        return cls(passed=bool(capi.qv_cert_passed(p)),
                   beta_eff=_check.unknown_none(capi.qv_cert_beta_eff(p)),
                   beta_interval=_interval(capi.qv_cert_beta_lo(p), capi.qv_cert_beta_hi(p)),
                   tau=capi.qv_cert_tau(p), ess=capi.qv_cert_ess(p),
                   tv=_check.unknown_none(capi.qv_cert_tv(p)), floor=_check.unknown_none(capi.qv_cert_floor(p)),
                   findings=findings)


def _estimate(fn, p, *args):
    out = (ctypes.c_double * 4)()
    if not fn(p, *args, out):
        return None
    return Estimate(out[0], out[1], out[2], out[3])


class Samples:
    """Draws of one chain, as sim.collect returns them.

    states ((k, n) int8), best_energy, chain_tau, mean_energy, magnetization
    and certificate are read when the draws are taken. mean_spin(i),
    correlation(i, j), distinct, degeneracy(tol) and energies are read from
    the library's copy of the draws on first use and then kept. The library
    keeps one set of draws per Sim, which its next collect or certify
    replaces: a query that would need replaced draws raises StaleError
    instead of answering for the new ones (so does one after unpickling,
    which keeps the arrays and every value read before).
    """

    def __init__(self, sim, generation):
        if not isinstance(sim, SamplesMixin):
            raise TypeError("Samples come from sim.collect(draws, ...), not from a constructor")
        with sim._lock:
            self._read(sim, generation)

    def _read(self, sim, generation):
        self._sim = sim
        self._gen = generation
        self._graph_gen = sim._graph_gen
        p = sim._live()
        k, n = capi.qv_samples_len(p), capi.qv_len(p)
        self.states = _native.states(p, 0, k, n)
        self.states.setflags(write=False)
        self.best_energy = capi.qv_samples_best_energy(p)
        self.chain_tau = capi.qv_samples_chain_tau(p)
        self.mean_energy = _estimate(capi.qv_samples_mean_energy, p)
        self.magnetization = _estimate(capi.qv_samples_magnetization, p)
        self.certificate = Certificate._read(p)
        self._cache = {}

    def __len__(self):
        return self.states.shape[0]

    def _query(self, key, fn, graph=False):
        if key in self._cache:
            return self._cache[key]
        sim = self._sim
        if sim is None:
            raise StaleError("these Samples were unpickled: the library's draws behind them are not here")
        with sim._lock:
            try:
                p = sim._live()
            except ClosedError:
                raise StaleError("the Sim of these Samples is closed") from None
            if sim._draws != self._gen:
                raise StaleError("the Sim has collected new draws since these Samples; "
                                 "read what you need before the next collect or certify")
            if graph and sim._graph_gen != self._graph_gen:
                raise StaleError("the Sim's couplings changed (training) since these draws were taken")
            value = fn(p)
        self._cache[key] = value
        return value

    def mean_spin(self, i):
        """Estimate of the mean of spin i; IndexError for i >= n."""
        i = _check.u32(i, "i")
        _check.index(i, self.states.shape[1])
        return self._query(("mean_spin", i), lambda p: _estimate(capi.qv_samples_mean_spin, p, i))

    def correlation(self, i, j):
        """Estimate of the mean of s_i * s_j; IndexError for an index >= n."""
        i, j = _check.u32(i, "i"), _check.u32(j, "j")
        _check.index(i, self.states.shape[1])
        _check.index(j, self.states.shape[1])
        return self._query(("correlation", i, j), lambda p: _estimate(capi.qv_samples_correlation, p, i, j))

    @property
    def distinct(self):
        """Number of distinct states among the draws."""
        return self._query("distinct", lambda p: int(capi.qv_samples_distinct(p)))

    def degeneracy(self, tol=0.0):
        """Distinct states with energy <= the lowest + tol (tol <= 0 or NaN: 0)."""
        tol = _check.real(tol, "tol")
        key = ("degeneracy", 0.0 if not tol > 0 else tol)
        return self._query(key, lambda p: int(capi.qv_samples_degeneracy(p, tol)))

    @property
    def energies(self):
        """Energy of each draw (float64 of length k), recomputed from the
        states on a copy of the problem, so the Sim's spins and ledger are
        untouched; equal to the library's energies to rounding."""
        def compute(p):
            hubo = capi.qv_hubo_from_sim(p)
            if not hubo:
                raise ValueError("the Sim's couplings are not all finite")
            try:
                return _native.hubo_energies(hubo, self.states)
            finally:
                capi.qv_hubo_free(hubo)
        e = self._query("energies", compute, graph=True)
        e.setflags(write=False)
        return e

    def __getstate__(self):
        state = {k: v for k, v in self.__dict__.items() if k != "_sim"}
        state["_sim"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)

    def __repr__(self):
        return f"<Samples draws={len(self)} spins={self.states.shape[1]}>"


class SamplesMixin:
    """collect and certify on a Sim."""

    def _replace_draws(self, p, draws, take):
        """Checks draws, then lets take() (the library's collect or certify)
        replace the kept draws."""
        if draws < 16:
            raise ValueError(f"draws = {draws}: the library needs at least 16")
        if not take():
            raise MemoryError(f"{draws} draws of {capi.qv_len(p)} spins cannot be held")
        self._draws += 1

    def collect(self, draws, burn_in=0, thin=1):
        """Runs burn_in sweeps, then takes draws states thin sweeps apart
        (thin 0 counts as 1) and certifies them; returns Samples. Needs at
        least 16 draws (ValueError); MemoryError when they cannot be held."""
        draws = _check.u32(draws, "draws")
        burn_in, thin = _check.u32(burn_in, "burn_in"), _check.u32(thin, "thin")
        with self._lock:
            p = self._live()
            self._replace_draws(p, draws, lambda: capi.qv_collect(p, burn_in, draws, thin))
            return Samples(self, self._draws)

    def certify(self, draws, thin=1):
        """Draws states as collect(draws, 0, thin) and returns their
        Certificate; the draws replace the Sim's kept ones."""
        draws, thin = _check.u32(draws, "draws"), _check.u32(thin, "thin")
        with self._lock:
            p = self._live()
            self._replace_draws(p, draws, lambda: capi.qv_certify(p, draws, thin))
            return Certificate._read(p)
