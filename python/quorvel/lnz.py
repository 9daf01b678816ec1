"""ln Z of a Sim's problem: annealed importance sampling (AIS), thermodynamic
integration (TI), Bennett acceptance ratios (BAR), naive mean field, the
Bethe approximation, exact elimination and population annealing.

The sampled estimators (ln_z_ais, ln_z_ti, ln_z_bar, popanneal) are seeded by
the Sim's seed: the same Sim and arguments give the same result. None of them
moves the spins, beta, sweep count or ledger, except popanneal, which copies
its lowest-energy state into the spins.
"""
import ctypes
import math
from typing import NamedTuple

import numpy as np

from . import _check, capi
from .bounds import WIDTH_LIMIT, overflow_error, overflows

__all__ = ["TiBracket", "BarEstimate", "PopAnnealResult"]

# The smallest positive double: the rungs of a ladder are multiples of it
# where they are subnormal.
_SMALLEST = math.ulp(0.0)
_CHUNK = 1 << 20


class TiBracket(NamedTuple):
    """sim.ln_z_ti: the midpoint of the plain bracket of ln Z, and the bracket
    widened by z standard errors of the rung means (NaN where a rung's error
    is unknown)."""
    mid: float
    lower: float
    upper: float


class BarEstimate(NamedTuple):
    """sim.ln_z_bar: ln Z and its standard error (NaN when unknown)."""
    value: float
    err: float


class PopAnnealResult(NamedTuple):
    """sim.popanneal: ln Z of the run, its jackknife standard error over
    families and the largest family concentration rho (see sim.popanneal for
    when the first two are NaN)."""
    ln_z: float
    stderr: float
    rho: float


def _positive_beta(beta):
    b = _check.real(beta, "beta")
    if not (b > 0 and math.isfinite(b)):
        raise ValueError(f"beta = {b}: this estimate needs beta positive and finite")
    return b


def _nonnegative_beta(beta):
    b = _check.real(beta, "beta")
    if not (math.isfinite(b) and b >= 0):  # -0.0 passes, as the library accepts it
        raise ValueError(f"beta = {b}: this estimate needs beta finite and not negative")
    return b


def _ladder_increases(beta, d):
    """Whether the library's linear ladder (k*beta)/(d-1) for k < d-1, then
    beta, increases strictly, with the same rounding.

    Where a rung is a normal double the rounding cannot repeat one (adjacent
    rungs differ by a factor of at least 1 + 2^-32), so only the overflow of
    (d-2)*beta and the subnormal rungs at the bottom need looking at.
    """
    if d == 2:
        return True
    steps = float(d - 1)
    if math.isinf((d - 2) * beta):
        return False
    # rungs below the smallest normal double, plus a margin of two
    tiny = min(d - 1, int(2.0 ** -1021 * steps / beta) + 3) if beta < 2.0 ** -1021 * steps else 2
    prev = -1.0
    for start in range(0, tiny, _CHUNK):
        k = np.arange(start, min(start + _CHUNK, tiny), dtype=np.float64)
        rungs = (k * beta) / steps
        if rungs[0] <= prev or np.any(rungs[1:] <= rungs[:-1]):
            return False
        prev = rungs[-1]
    if tiny >= d - 1:
        return bool(prev < beta)
    return True


def _ladder_refusal(beta, d, what):
    """The exception for a NaN from a ladder estimator whose beta passed."""
    if not _ladder_increases(beta, d):
        return ValueError(f"beta = {beta!r} over {d} rungs gives a ladder that does not increase "
                          "strictly (a subnormal beta repeats a rung, a huge one overflows)")
    return MemoryError(f"{what} cannot be held")


def _sampled_ladder_refusal(beta, rungs, samples):
    """_ladder_refusal of ln_z_ti and ln_z_bar, under their defaults (32
    rungs below 2, 2000 draws below 4)."""
    d = rungs if rungs >= 2 else 32
    return _ladder_refusal(beta, d, f"{d} rungs of {samples if samples >= 4 else 2000} draws")


class LnzMixin:
    """ln Z estimates on a Sim."""

    def ln_z_ais(self, beta, rungs=64, sweeps=2, chains=128):
        """Annealed importance sampling estimate of ln Z(beta): chains runs
        from uniformly random states up rungs linear rungs from 0 to beta
        (below 2: 64), sweeps sweeps per rung (0: 2; chains 0: 128).

        The estimate is kept in the Sim (read sim.ais_ess and
        sim.ais_lower(delta)) until the next ln_z_ais; training keeps it,
        still describing the weights before.
        Raises ValueError unless beta is positive and finite, or when its
        ladder does not increase strictly; MemoryError when the rungs and
        chains cannot be held. The kept estimate is unchanged then.
        """
        b = _positive_beta(beta)
        rungs, sweeps = _check.u32(rungs, "rungs"), _check.u32(sweeps, "sweeps")
        chains = _check.u32(chains, "chains")
        with self._lock:
            v = capi.qv_ln_z_ais(self._live(), b, rungs, sweeps, chains)
        if math.isnan(v):
            d = rungs if rungs >= 2 else 64
            raise _ladder_refusal(b, d, f"{d} rungs and {chains or 128} chains")
        return v

    @property
    def ais_ess(self):
        """Kish effective sample size (1 to the chains) of the kept AIS
        estimate; None before any ln_z_ais on this Sim."""
        with self._lock:
            v = capi.qv_ln_z_ais_ess(self._live())
        return _check.unknown_none(v)

    def ais_lower(self, delta):
        """Lower bound on ln Z holding with probability at least 1 - delta:
        the kept AIS estimate minus ln(1/delta), rounded down. None before any
        ln_z_ais on this Sim; ValueError unless 0 < delta < 1."""
        d = _check.real(delta, "delta")
        if not 0 < d < 1:
            raise ValueError(f"delta = {d} must lie strictly between 0 and 1")
        with self._lock:
            v = capi.qv_ln_z_ais_lower(self._live(), d)
        return _check.unknown_none(v)

    def ln_z_ti(self, beta, rungs=32, sweeps=200, samples=2000, z=3.0):
        """Thermodynamic-integration bracket of ln Z(beta) over rungs linear
        rungs from 0 (below 2: 32), sweeps burn-in sweeps (0: 200) and samples
        draws per rung (below 4: 2000). Returns TiBracket(mid, lower, upper):
        mid is the midpoint of the plain bracket; lower and upper the bracket
        widened by z standard errors (z not positive and finite: 3).

        lower and upper are NaN, a documented result, where a rung's error is
        unknown: fewer than 16 draws, or a rung whose draws all have one
        energy (a cold rung stuck in its ground state). A confidence bracket
        under equilibration, not a rigorous bound. Raises ValueError unless
        beta is positive and finite or when its ladder does not increase
        strictly; MemoryError when the rungs' draws cannot be held.
        """
        b = _positive_beta(beta)
        rungs, sweeps = _check.u32(rungs, "rungs"), _check.u32(sweeps, "sweeps")
        samples, z = _check.u32(samples, "samples"), _check.real(z, "z")
        lo, hi = ctypes.c_double(math.nan), ctypes.c_double(math.nan)
        with self._lock:
            mid = capi.qv_ln_z_ti(self._live(), b, rungs, sweeps, samples, z,
                                  ctypes.byref(lo), ctypes.byref(hi))
        if math.isnan(mid):
            raise _sampled_ladder_refusal(b, rungs, samples)
        return TiBracket(mid, lo.value, hi.value)

    def ln_z_bar(self, beta, rungs=32, sweeps=200, samples=2000):
        """ln Z(beta) by Bennett acceptance ratios chained along rungs linear
        rungs from 0 (below 2: 32), sweeps burn-in sweeps (0: 200) and samples
        draws per rung (below 4: 2000). Returns BarEstimate(value, err); err
        is NaN when unknown (fewer than 16 draws), and is a lower estimate of
        the spread that holds only where every rung equilibrates within its
        burn-in. Raises as ln_z_ti does.
        """
        b = _positive_beta(beta)
        rungs, sweeps = _check.u32(rungs, "rungs"), _check.u32(sweeps, "sweeps")
        samples = _check.u32(samples, "samples")
        err = ctypes.c_double(math.nan)
        with self._lock:
            v = capi.qv_ln_z_bar(self._live(), b, rungs, sweeps, samples, ctypes.byref(err))
        if math.isnan(v):
            raise _sampled_ladder_refusal(b, rungs, samples)
        return BarEstimate(v, err.value)

    def ln_z_mean_field(self, beta):
        """Naive mean-field ln Z(beta), a lower bound on ln Z whatever the
        magnetisations reached (2000 damped sweeps at most, converged or not).
        Raises ValueError unless beta is finite and not negative (-0 passes).
        """
        b = _nonnegative_beta(beta)
        with self._lock:
            return capi.qv_ln_z_mean_field(self._live(), b)

    def ln_z_bethe(self, beta):
        """Bethe ln Z(beta) by belief propagation: exact on trees and forests,
        n ln 2 at beta 0, an approximation (neither bound) on loopy graphs.
        Raises ValueError unless beta is finite and not negative (-0 passes),
        and ValueError too when the messages did not converge within 2000
        sweeps (or converged to a value that overflowed to NaN): there is no
        Bethe value then, which is not the same as a NaN one.
        """
        b = _nonnegative_beta(beta)
        with self._lock:
            v = capi.qv_ln_z_bethe(self._live(), b)
        if math.isnan(v):
            raise ValueError(f"belief propagation at beta = {b} did not converge within "
                                  "2000 sweeps (or its value overflowed); the Bethe ln Z has no "
                                  "value here")
        return v

    def ln_z_exact(self, beta):
        """Exact ln Z(beta) by bucket elimination. Raises ValueError unless
        beta is finite and not negative (-0 passes), or when the elimination
        order is wider than 24 spins (sim.exact_width); OverflowError when
        beta times the energies passes the largest double; MemoryError when
        the tables cannot be held.
        """
        b = _nonnegative_beta(beta)
        with self._lock:
            p = self._live()
            v = capi.qv_ln_z_exact(p, b)
            if math.isnan(v):
                if overflows(p, b):
                    raise overflow_error("ln_z_exact", b)
                w = capi.qv_exact_width(p)
                if w > WIDTH_LIMIT:
                    raise ValueError(f"the elimination order is {w} spins wide; exact ln Z "
                                     f"enumerates tables of at most {WIDTH_LIMIT}")
                raise MemoryError(f"ln_z_exact: the tables of an elimination of width {w} cannot be held")
        return v

    def popanneal(self, population, sweeps, beta, rungs):
        """Population annealing of population replicas (0: 1) over the
        ladder j*beta/rungs, j = 0..rungs (rungs 0: 1), sweeps sweeps per
        replica per rung (0: 1). Copies the lowest-energy state seen into the
        spins (its energy is then sim.energy) and keeps the run in the Sim;
        beta, sweep count and ledger are unchanged.

        Returns PopAnnealResult(ln_z, stderr, rho). NaN is a documented
        result: ln_z for a problem without spins or a run that stopped early
        on weights that could not be normalised; stderr for fewer than 8
        surviving families (a population below 8 always) or such a run. A
        rho near the population means collapse, where neither ln_z nor stderr
        is to be trusted; a small rho is necessary, not sufficient: repeat
        with more sweeps and rungs to check. Raises ValueError unless beta is
        finite and not negative (-0 passes); MemoryError when the population
        cannot be held (nothing changes then).
        """
        population, sweeps = _check.u32(population, "population"), _check.u32(sweeps, "sweeps")
        b = _nonnegative_beta(beta)
        rungs = _check.u32(rungs, "rungs")
        with self._lock:
            p = self._live()
            e = capi.qv_popanneal(p, population, sweeps, b, rungs)
            if math.isnan(e):
                raise MemoryError(f"a population of {population} replicas of {capi.qv_len(p)} "
                                  f"spins over {rungs} rungs cannot be held")
            return PopAnnealResult(capi.qv_popanneal_ln_z(p), capi.qv_popanneal_ln_z_stderr(p),
                                   capi.qv_popanneal_rho(p))
