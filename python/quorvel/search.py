"""Ground-state search on a Sim: cluster moves with replica exchange (icm),
tabu search, breakout local search (bls), Hamze-de Freitas-Selby (hfs),
simulated quantum annealing (sqa) and branch and bound.

Each method moves the Sim's spins as the library does and returns a small
frozen record: the energy the library returned, the counters the library
keeps for that method, and `state`, a read-only int8 copy of the Sim's spins
after the call (the state whose energy is `energy`). Every method is seeded
by the Sim's seed, so the same Sim, spins and arguments give the same result.
"""
import ctypes
import dataclasses
import math
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import _check, capi

__all__ = ["IcmResult", "TabuResult", "BlsResult", "HfsResult", "SqaResult", "BranchResult"]


class _Record:
    """Equality by value, arrays included (numpy's == would be ambiguous)."""

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        for f in dataclasses.fields(self):
            a, b = getattr(self, f.name), getattr(other, f.name)
            if isinstance(a, np.ndarray):
                if not np.array_equal(a, b):
                    return False
            elif not (a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))):
                return False
        return True

    __hash__ = None


@dataclass(frozen=True, eq=False)
class IcmResult(_Record):
    """sim.icm: best energy seen, cluster moves that flipped a cluster, state."""
    energy: float
    moves: int
    state: np.ndarray


@dataclass(frozen=True, eq=False)
class TabuResult(_Record):
    """sim.tabu: best energy, iterations run, state."""
    energy: float
    iterations: int
    state: np.ndarray


@dataclass(frozen=True, eq=False)
class BlsResult(_Record):
    """sim.bls: best energy, descents, flips made (iterations), the largest
    perturbation length (max_jump), state."""
    energy: float
    descents: int
    iterations: int
    max_jump: int
    state: np.ndarray


@dataclass(frozen=True, eq=False)
class HfsResult(_Record):
    """sim.hfs: final energy, subset minimisations applied (moves), those that
    lowered the energy by more than 1e-12 (improving), state."""
    energy: float
    moves: int
    improving: int
    state: np.ndarray


@dataclass(frozen=True, eq=False)
class SqaResult(_Record):
    """sim.sqa: energy of the best Trotter slice seen, state."""
    energy: float
    state: np.ndarray


@dataclass(frozen=True, eq=False)
class BranchResult(_Record):
    """sim.branch: best energy found, nodes entered (the one past the budget
    included), proved (the search finished within its budget, so the state is
    a ground state), state."""
    energy: float
    nodes: int
    proved: bool
    state: np.ndarray


def _positive_range(lo, hi, lo_name, hi_name):
    lo, hi = _check.not_nan(lo, lo_name), _check.not_nan(hi, hi_name)
    if not 0 < lo < hi:
        raise ValueError(f"needs 0 < {lo_name} < {hi_name}, got {lo} and {hi}")
    return lo, hi


def _first_field(p):
    """(i, h_i) of the first spin whose field is not zero, or None.

    The library exports no field reader, only the local field
    f_i(s) = h_i + sum_j J_ij s_j. Reading it at s and at -s gives
    f_i(s) + f_i(-s) = 2 h_i, and when h_i is zero the two readings are exact
    negatives of each other (negating every term negates every rounding), so
    any difference shows a field. The spins are restored before returning.
    Costs 2n calls: used only to explain a refusal.
    """
    n = capi.qv_len(p)
    if n == 0:
        return None
    s = _check.copy_at(capi.qv_spins(p), n)
    plus = [capi.qv_field(p, i) for i in range(n)]
    flipped = np.ascontiguousarray(-s)
    capi.qv_set_spins(p, _check.as_ptr(flipped, ctypes.c_int8), n)
    try:
        minus = [capi.qv_field(p, i) for i in range(n)]
    finally:
        capi.qv_set_spins(p, _check.as_ptr(s, ctypes.c_int8), n)
    for i, (a, b) in enumerate(zip(plus, minus)):
        if not a == -b:  # NaN fails too
            return i, (a + b) / 2
    return None


class SearchMixin:
    """Ground-state search methods of a Sim."""

    def _state(self, p):
        s = self._spins_locked(p)
        s.setflags(write=False)
        return s

    def icm(self, rungs: int = 8, rounds: int = 200, beta_min: float = 0.2,
            beta_max: float = 3.0) -> IcmResult:
        """Isoenergetic cluster moves with replica exchange, from random spins
        (the Sim's own spins are not a start).

        Two ladders of max(rungs, 2) geometric betas from beta_min to
        beta_max run max(rounds, 1) rounds of one sweep, one Houdayer move per
        temperature and one exchange pass each; the best state seen is written
        to the spins. Defaults: 8 rungs, 200 rounds, betas 0.2 to 3.0.
        Returns IcmResult(energy, moves, state).

        Only for problems without fields. Raises ValueError unless
        0 < beta_min < beta_max, or when a spin has a non-zero field (nothing
        is changed then); MemoryError when the 2 x rungs samplers cannot be
        held.
        """
        rungs, rounds = _check.u32(rungs, "rungs"), _check.u32(rounds, "rounds")
        b0, b1 = _positive_range(beta_min, beta_max, "beta_min", "beta_max")
        with self._lock:
            p = self._live()
            e = capi.qv_icm(p, rungs, rounds, b0, b1)
            if math.isnan(e):
                field = _first_field(p)
                if field is not None:
                    i, h = field
                    raise ValueError(f"icm is for problems without fields: spin {i} has a field "
                                     f"of about {h!r}")
                raise MemoryError(f"a ladder of {max(rungs, 2)} rungs of {capi.qv_len(p)} spins "
                                  "cannot be held (or the problem has a field too small to read "
                                  "beside its couplings)")
            return IcmResult(e, int(capi.qv_icm_moves(p)), self._state(p))

    def tabu(self, iterations: int = 10000, tenure: int = 0, stall: int = 300) -> TabuResult:
        """Tabu search from the Sim's spins for max(iterations, 1) single-flip
        iterations; moves the spins to the best state found.

        tenure 0 is the library's max(10, n/10). stall: restart from random
        spins after that many iterations without a new best; 0 means never,
        with which a search on +-1 couplings can circle among zero-gain moves
        for as long as it runs, hence the default of 300. Defaults: 10000
        iterations, tenure 0, stall 300. Returns TabuResult(energy,
        iterations, state). Advances the ledger by n per iteration.
        """
        iterations = _check.u32(iterations, "iterations")
        tenure, stall = _check.u32(tenure, "tenure"), _check.u32(stall, "stall")
        with self._lock:
            p = self._live()
            e = capi.qv_tabu(p, iterations, tenure, stall)
            return TabuResult(e, int(capi.qv_tabu_iterations(p)), self._state(p))

    def bls(self, iterations: int = 10000) -> BlsResult:
        """Breakout local search from the Sim's spins, a budget of
        max(iterations, 1) flips (default 10000); moves the spins to the best
        state found. Returns BlsResult(energy, descents, iterations (flips
        made), max_jump (largest perturbation length), state). Advances the
        ledger by n per flip."""
        iterations = _check.u32(iterations, "iterations")
        with self._lock:
            p = self._live()
            e = capi.qv_bls(p, iterations)
            return BlsResult(e, int(capi.qv_bls_descents(p)), int(capi.qv_bls_iterations(p)),
                             int(capi.qv_bls_max_jump(p)), self._state(p))

    def hfs(self, rounds: int = 100, size: int = 0) -> HfsResult:
        """Hamze-de Freitas-Selby from the Sim's spins: max(rounds, 1) rounds,
        each replacing a random tree of up to `size` spins (0: 64) by its
        exact minimum given the other spins. The energy never rises except by
        rounding. Defaults: 100 rounds, size 0. Returns HfsResult(energy,
        moves, improving, state). Leaves the ledger unchanged."""
        rounds, size = _check.u32(rounds, "rounds"), _check.u32(size, "size")
        with self._lock:
            p = self._live()
            e = capi.qv_hfs(p, rounds, size)
            return HfsResult(e, int(capi.qv_hfs_moves(p)), int(capi.qv_hfs_improving(p)),
                             self._state(p))

    def sqa(self, slices: int = 16, beta: Optional[float] = None, gamma_start: float = 3.0,
            gamma_end: float = 0.0, steps: int = 1000) -> SqaResult:
        """Simulated quantum annealing from random spins: max(slices, 1)
        Trotter slices at beta (None: the Sim's beta), the transverse field
        falling geometrically from gamma_start to gamma_end (0 is taken as
        1e-9) over max(steps, 1) steps of one sweep; writes the best slice
        seen to the spins. Defaults: 16 slices, the Sim's beta, gamma 3.0 to
        0.0, 1000 steps. Returns SqaResult(energy, state); 0.0 for no spins.

        Raises ValueError unless beta > 0, gamma_start > 0 and
        gamma_start >= gamma_end >= 0 (NaN fails each); MemoryError when the
        slices cannot be held (nothing is changed then).
        """
        slices, steps = _check.u32(slices, "slices"), _check.u32(steps, "steps")
        b = self._beta if beta is None else _check.not_nan(beta, "beta")
        g0 = _check.not_nan(gamma_start, "gamma_start")
        g1 = _check.not_nan(gamma_end, "gamma_end")
        if not b > 0:
            raise ValueError(f"sqa needs beta > 0, got {b}")
        if not (g0 > 0 and g0 >= g1 >= 0):
            raise ValueError(f"sqa needs gamma_start > 0 and gamma_start >= gamma_end >= 0, "
                             f"got {g0} and {g1}")
        with self._lock:
            p = self._live()
            e = capi.qv_sqa(p, slices, b, g0, g1, steps)
            if math.isnan(e):
                raise MemoryError(f"{max(slices, 1)} slices of {capi.qv_len(p)} spins cannot be held")
            return SqaResult(e, self._state(p))

    def branch(self, node_budget: int = 1_000_000) -> BranchResult:
        """Branch and bound from the Sim's spins as the first incumbent,
        stopping after max(node_budget, 1) nodes (default 10^6); moves the
        spins to the best state found. Returns BranchResult(energy, nodes,
        proved, state): proved means the search finished within the budget,
        so the state is a ground state. Leaves the ledger unchanged."""
        budget = _check.u64(node_budget, "node_budget")
        with self._lock:
            p = self._live()
            e = capi.qv_branch(p, budget)
            return BranchResult(e, int(capi.qv_branch_nodes(p)), bool(capi.qv_branch_proved(p)),
                                self._state(p))
