"""Exact solutions by bucket elimination and bounds on the ground energy.

Exact: sim.exact_width, exact_ground, exact_log_z and exact_marginals
eliminate the spins along one order and hold tables of 2^width entries, so
they refuse (ValueError) an order wider than their width_limit. The default
limit, 24, is the one the library uses for its own exact ln Z (tables of
128 MiB).

Bounds: bound_decoupled, bound_forest, bound_odd_cycle and bound_sdp are
lower bounds on the ground energy and change nothing. gw_round, planar_cut
and toroidal_bound return cut weights (the sum of -J over the edges whose
spins differ; for a problem without fields E = -sum J - 2 cut) and write
their state to the spins. What the library keeps beside the value is read as
properties: gw_guaranteed, planar_faces, planar_odd_faces, toroidal_attained.
"""
import ctypes
import math
from typing import Optional, Tuple

import numpy as np

from . import _check, capi
from .errors import PlanarError

__all__ = []

# Widest elimination order qv_ln_z_exact accepts; the exact methods' default width_limit.
WIDTH_LIMIT = 24
# Past this many spins an order's width is not computed just to word a
# refusal: on dense graphs the order costs seconds to minutes, while the
# library refuses them at once.
_WIDTH_FOR_MESSAGE = 256


def overflows(p, beta):
    """True when beta times an energy of the Sim can pass the largest double:
    every |E(s)| is at most |bound_decoupled|, so below that product nothing
    an elimination sums can overflow."""
    return not math.isfinite(beta * capi.qv_bound_decoupled(p))


def overflow_error(what, beta):
    return OverflowError(f"{what}: beta = {beta} times the problem's energies passes the largest "
                         "double, so the elimination's sums are not representable")


def _refusal(p, limit, what, clamped=None, beta=None):
    """The exception for an elimination the library refused at width_limit.

    The library answers NaN (or 0) both for an order wider than the limit and
    for tables it cannot hold. Where the order is cheap to measure, its width
    tells the two apart; clamped(), when given, re-runs an unclamped
    elimination to tell a clamped graph's wider order from memory.
    """
    if beta is not None and overflows(p, beta):
        return overflow_error(what, beta)
    n = capi.qv_len(p)
    if n > _WIDTH_FOR_MESSAGE:
        return ValueError(f"{what}: the elimination order is wider than width_limit = {limit}, or "
                          f"its tables cannot be held (sim.exact_width gives the width)")
    w = capi.qv_exact_width(p)
    if w > limit:
        return ValueError(f"{what}: the elimination order has width {w}, wider than "
                          f"width_limit = {limit}")
    if clamped is not None and clamped():
        return ValueError(f"{what}: a graph with one spin clamped has an elimination order wider "
                          f"than width_limit = {limit} (the whole graph's has width {w}); raise "
                          "the limit by one or two")
    return MemoryError(f"{what}: the tables of an elimination of width {w} cannot be held")


def _limit(width_limit):
    return _check.u32(width_limit, "width_limit")


class BoundsMixin:
    """Exact elimination and ground-energy bounds of a Sim."""

    # ---- exact elimination ------------------------------------------------

    @property
    def exact_width(self) -> int:
        """Width of the elimination order the library chooses for this graph
        (every stored coupling counts, zero ones too). Computing the order
        costs up to seconds on dense graphs of a few hundred spins."""
        with self._lock:
            return int(capi.qv_exact_width(self._live()))

    def exact_ground(self, width_limit: int = WIDTH_LIMIT) -> Tuple[float, np.ndarray]:
        """(energy, state): the ground energy by min-sum elimination and one
        ground state (int8, ties resolved to -1). Does not change the Sim.

        Raises ValueError when the order is wider than width_limit (default
        24); MemoryError when its tables cannot be held.
        """
        limit = _limit(width_limit)
        with self._lock:
            p = self._live()
            n = capi.qv_len(p)
            e = capi.qv_exact_ground(p, limit)
            state = np.empty(max(n, 1), dtype=np.int8)
            ptr = _check.as_ptr(state, ctypes.c_int8)
            if math.isnan(e) or not capi.qv_exact_ground_state(p, limit, ptr, n):
                raise _refusal(p, limit, "exact_ground")
            return e, state[:n].copy()

    def exact_log_z(self, beta: float, width_limit: int = WIDTH_LIMIT) -> float:
        """ln Z at beta (finite; zero and negative allowed) by sum-product
        elimination. Raises ValueError for a non-finite beta or an order wider
        than width_limit (default 24); MemoryError when the tables cannot be
        held; OverflowError when beta times the energies passes the largest
        double."""
        b = _check.finite(beta, "beta")
        limit = _limit(width_limit)
        with self._lock:
            p = self._live()
            z = capi.qv_exact_log_z(p, b, limit)
            if math.isnan(z):
                raise _refusal(p, limit, "exact_log_z", beta=b)
            return z

    def exact_marginals(self, beta: float, width_limit: int = WIDTH_LIMIT) -> np.ndarray:
        """P(s_i = +1) at beta for every spin, a float64 array of length n,
        from two clamped eliminations per spin.

        Each clamped graph takes its own order, which can be wider than
        sim.exact_width (a 22-spin graph of width 6 needs limit 7 here).
        Raises ValueError for a non-finite beta or when one of those orders
        is wider than width_limit (default 24); MemoryError when the tables
        cannot be held; OverflowError when beta times the energies passes
        the largest double.
        """
        b = _check.finite(beta, "beta")
        limit = _limit(width_limit)
        with self._lock:
            p = self._live()
            n = capi.qv_len(p)
            out = np.empty(max(n, 1), dtype=np.float64)
            if not capi.qv_exact_marginals(p, b, limit, _check.as_ptr(out, ctypes.c_double), n):
                raise _refusal(p, limit, "exact_marginals", beta=b,
                               clamped=lambda: not math.isnan(capi.qv_exact_log_z(p, b, limit)))
            if np.isnan(out[:n]).any():
                # the library sums without failing where beta * E overflows
                raise overflow_error("exact_marginals", b) if overflows(p, b) else ArithmeticError(
                    "exact_marginals: the library returned NaN probabilities")
            return out[:n].copy()

    # ---- lower bounds -----------------------------------------------------

    def bound_decoupled(self) -> float:
        """Lower bound on the ground energy with every field and coupling at
        its own minimum: -sum |h_i| - sum |J_ij|; 0 for no spins."""
        with self._lock:
            return capi.qv_bound_decoupled(self._live())

    def bound_forest(self, iterations: int = 100) -> float:
        """Lower bound from edge-disjoint forests solved exactly, the field
        split among them tuned over `iterations` subgradient steps (default
        100; 0 keeps the even split)."""
        iterations = _check.u32(iterations, "iterations")
        with self._lock:
            return capi.qv_bound_forest(self._live(), iterations)

    def bound_odd_cycle(self, max_len: int = 6) -> float:
        """The decoupled bound raised by 2 min|J| for each edge-disjoint
        frustrated cycle of at most max_len edges (default 6; 2 or less gives
        the decoupled bound). One breadth-first search per edge: on dense
        problems up to m^2 steps (minutes on K_1000)."""
        max_len = _check.u32(max_len, "max_len")
        with self._lock:
            return capi.qv_bound_odd_cycle(self._live(), max_len)

    def bound_sdp(self, sweeps: int = 100, seed: Optional[int] = None) -> float:
        """Verified lower bound on the ground energy from the max-cut
        semidefinite relaxation, max(sweeps, 1) mixing sweeps (default 100),
        seeded by seed (None: the Sim's seed); 0 for no spins. Keeps nothing.
        Raises ValueError for non-finite couplings or fields, MemoryError when
        the dense working matrices cannot be held."""
        sweeps = _check.u32(sweeps, "sweeps")
        with self._lock:
            p = self._live()
            sd = self._seed if seed is None else _check.u64(seed, "seed")
            v = capi.qv_bound_sdp(p, sweeps, sd)
            if math.isnan(v):
                if not math.isfinite(capi.qv_bound_decoupled(p)):
                    raise ValueError("bound_sdp: the problem has a non-finite coupling or field")
                raise MemoryError(f"bound_sdp: the dense matrices of {capi.qv_len(p)} spins "
                                  "cannot be held")
            return v

    # ---- cuts ---------------------------------------------------------------

    def gw_round(self, rounds: int = 100, seed: Optional[int] = None) -> float:
        """Cut weight of the best of max(rounds, 1) random-hyperplane
        roundings (default 100) of the semidefinite relaxation's factors,
        seeded by seed (None: the Sim's seed). Writes the best state (the
        lowest energy) to the spins; sim.gw_guaranteed then says whether the
        instance was a plain max-cut one. Raises MemoryError when the factors
        cannot be held (nothing is changed then)."""
        rounds = _check.u32(rounds, "rounds")
        with self._lock:
            p = self._live()
            sd = self._seed if seed is None else _check.u64(seed, "seed")
            v = capi.qv_gw_round(p, rounds, sd)
            if math.isnan(v):
                raise MemoryError(f"gw_round: the factors of {capi.qv_len(p)} spins cannot be held")
            return v

    @property
    def gw_guaranteed(self) -> bool:
        """True when the last gw_round ran on a plain max-cut instance (every
        coupling <= 0, no fields); False before it."""
        with self._lock:
            return bool(capi.qv_gw_guaranteed(self._live()))

    def planar_cut(self, scale: float = 1.0) -> float:
        """Exact maximum cut of a field-free planar problem whose couplings
        times scale are whole (default 1.0; a negative scale gives the minimum
        cut). Writes the cut's state to the spins; sim.planar_faces and
        sim.planar_odd_faces describe the embedding behind it.

        Raises PlanarError with the library's text for a field, a graph
        without a planar embedding, a weight that is not whole under the
        scale (a NaN or infinite scale, on the first edge), a scale of 0, or
        sums past 2^50; the spins are then unchanged."""
        s = _check.real(scale, "scale")
        with self._lock:
            p = self._live()
            v = capi.qv_planar_cut(p, s)
            if math.isnan(v):
                raise PlanarError(_check.text(capi.qv_planar_error, p)
                                  or "planar_cut refused without a message")
            return v

    @property
    def planar_faces(self) -> int:
        """Faces of the embedding behind the last successful planar_cut; 0
        before one or after a refusal."""
        with self._lock:
            return int(capi.qv_planar_faces(self._live()))

    @property
    def planar_odd_faces(self) -> int:
        """Odd faces (matched by the T-join) of the last successful
        planar_cut; 0 before one or after a refusal."""
        with self._lock:
            return int(capi.qv_planar_odd_faces(self._live()))

    def toroidal_bound(self, scale: float = 1.0) -> float:
        """Upper bound on the maximum cut of a field-free periodic grid of at
        least 3 x 3 spins numbered row by row, whose couplings times scale
        (default 1.0) are whole; the cut itself when sim.toroidal_attained,
        whose state is then written to the spins. Under a negative scale, a
        lower bound on the minimum cut.

        Raises PlanarError when the problem is not such a grid or for the
        refusals of planar_cut (the library keeps no text for these)."""
        s = _check.real(scale, "scale")
        with self._lock:
            p = self._live()
            v = capi.qv_toroidal_bound(p, s)
            if math.isnan(v):
                raise PlanarError(f"toroidal_bound refused: the problem is not a field-free "
                                  f"periodic grid of at least 3 x 3 spins numbered row by row, or "
                                  f"a coupling times scale = {s!r} is not whole, or the weights "
                                  f"sum past 2^50 or need a matching too large to hold")
            return v

    @property
    def toroidal_attained(self) -> bool:
        """True when the last toroidal_bound read a state off its T-join (its
        value is then the maximum cut); False otherwise or after a refusal."""
        with self._lock:
            return bool(capi.qv_toroidal_attained(self._live()))
