"""Ising problems as plain data: fields h and couplings J.

The energy is the library's, E(s) = -sum_i h_i s_i - sum_{i<j} J_ij s_i s_j.
"""
import math

import numpy as np

from . import _check

__all__ = ["Ising"]


def _is_sparse(x):
    try:
        import scipy.sparse as sp
    except ImportError:
        return False
    return sp.issparse(x)


def _from_matrix(rows, cols, vals, n, what):
    """Couplings of a square matrix given by its stored entries: symmetric,
    strictly upper or strictly lower triangular."""
    if not np.all(np.isfinite(vals)):
        k = int(np.flatnonzero(~np.isfinite(vals))[0])
        raise ValueError(f"J[{rows[k]}, {cols[k]}] = {vals[k]} is not finite")
    diag = (rows == cols) & (vals != 0)
    if np.any(diag):
        k = int(np.flatnonzero(diag)[0])
        raise ValueError(f"J has a nonzero diagonal entry J[{rows[k]}, {rows[k]}] = {vals[k]}")
    keep = (rows != cols) & (vals != 0)
    rows, cols, vals = rows[keep], cols[keep], vals[keep]
    upper = rows < cols
    if np.all(upper) or not np.any(upper):
        # strictly triangular (either side): each stored entry is one pair
        r, c = np.minimum(rows, cols), np.maximum(rows, cols)
        return r, c, vals
    # Both triangles hold entries: the matrix must be symmetric.
    key_u = rows[upper] * n + cols[upper]
    key_l = cols[~upper] * n + rows[~upper]
    ou, ol = np.argsort(key_u, kind="stable"), np.argsort(key_l, kind="stable")
    if (key_u.size != key_l.size or not np.array_equal(key_u[ou], key_l[ol])
            or not np.array_equal(vals[upper][ou], vals[~upper][ol])):
        raise ValueError(f"{what} J is neither symmetric nor strictly triangular")
    return rows[upper][ou], cols[upper][ou], vals[upper][ou]


class Ising:
    """A pairwise problem E(s) = -sum h_i s_i - sum_{i<j} J_ij s_i s_j.

    h: array-like of n fields. J: one of
      - a dense (n, n) array, symmetric or strictly upper or strictly lower
        triangular (pair i < j takes J[i, j], or its one stored entry);
      - a scipy.sparse matrix under the same rule;
      - a dict {(i, j): w}, where entries for (i, j) and (j, i) add up;
      - a triple (rows, cols, values) of arrays, where repeated pairs add up;
      - None: no couplings.
    A symmetric J is thus read as E = -1/2 s^T J s - h^T s. Raises ValueError
    for a nonzero diagonal, a matrix neither symmetric nor triangular, a
    non-finite entry, an index outside 0..n-1 or a length mismatch.
    Plain data: picklable, compared by value.
    """

    __slots__ = ("_h", "_rows", "_cols", "_vals", "_merged")

    def __init__(self, h, J=None):
        h = np.array(h, dtype=np.float64, copy=True).reshape(-1) if np.ndim(h) <= 1 else None
        if h is None:
            raise ValueError("h must be one-dimensional")
        n = h.shape[0]
        if n == 0:
            raise ValueError("a problem needs at least one spin")
        if n > _check.U32_MAX:
            raise ValueError(f"{n} spins are more than the library indexes (2^32 - 1)")
        if not np.all(np.isfinite(h)):
            k = int(np.flatnonzero(~np.isfinite(h))[0])
            raise ValueError(f"h[{k}] = {h[k]} is not finite")
        rows, cols, vals = self._read_j(J, n)
        h.setflags(write=False)
        for a in (rows, cols, vals):
            a.setflags(write=False)
        self._h, self._rows, self._cols, self._vals = h, rows, cols, vals
        self._merged = None

    @staticmethod
    def _read_j(J, n):
        empty = (np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float64))
        if J is None:
            return empty
        if isinstance(J, dict):
            if not J:
                return empty
            keys = list(J.keys())
            for key in keys:
                if not (isinstance(key, tuple) and len(key) == 2):
                    raise ValueError(f"J's keys must be pairs (i, j), got {key!r}")
            r = [_check._integer(k[0], "a row of J") for k in keys]
            c = [_check._integer(k[1], "a column of J") for k in keys]
            v = [_check.real(J[k], f"J[{k[0]}, {k[1]}]") for k in keys]
            return Ising._triple(np.array(r, dtype=object), np.array(c, dtype=object),
                                 np.array(v, dtype=np.float64), n)
        if _is_sparse(J):
            if J.shape != (n, n):
                raise ValueError(f"J has shape {J.shape}, h has {n} entries")
            coo = J.tocoo()
            coo.sum_duplicates()
            r, c, v = _from_matrix(coo.row.astype(np.int64), coo.col.astype(np.int64),
                                   coo.data.astype(np.float64), n, "the sparse matrix")
            return r.astype(np.uint32), c.astype(np.uint32), v
        if isinstance(J, tuple) and len(J) == 3:
            r, c, v = (np.asarray(x) for x in J)
            if r.ndim != 1 or c.ndim != 1 or v.ndim != 1 or not (len(r) == len(c) == len(v)):
                raise ValueError("J as (rows, cols, values) needs three one-dimensional arrays of one length, "
                                 f"got lengths {len(r.reshape(-1))}, {len(c.reshape(-1))}, {len(v.reshape(-1))}")
            if len(r) and (r.dtype.kind not in "iuO" or c.dtype.kind not in "iuO"):
                raise ValueError("J's rows and cols must be integer arrays")
            try:
                v = v.astype(np.float64)
            except (TypeError, ValueError):
                raise ValueError("J's values must be real numbers") from None
            return Ising._triple(r, c, v, n)
        a = np.asarray(J)
        if a.ndim != 2:
            raise ValueError("J must be an (n, n) matrix, a scipy.sparse matrix, a dict {(i, j): w} "
                             "or a triple (rows, cols, values)")
        if a.shape != (n, n):
            raise ValueError(f"J has shape {a.shape}, h has {n} entries")
        try:
            a = a.astype(np.float64)
        except (TypeError, ValueError):
            raise ValueError("J's entries must be real numbers") from None
        bad = ~np.isfinite(a)
        if np.any(bad):
            i, j = (int(x[0]) for x in np.nonzero(bad))
            raise ValueError(f"J[{i}, {j}] = {a[i, j]} is not finite")
        r, c = np.nonzero(a)
        r, c, v = _from_matrix(r.astype(np.int64), c.astype(np.int64), a[r, c], n, "the matrix")
        return r.astype(np.uint32), c.astype(np.uint32), v

    @staticmethod
    def _triple(r, c, v, n):
        """Pairs of a dict or triple: indices in range, no diagonal, finite values."""
        if len(r) == 0:
            return np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float64)
        bad = ~np.isfinite(v)
        if np.any(bad):
            k = int(np.flatnonzero(bad)[0])
            raise ValueError(f"J[{r[k]}, {c[k]}] = {v[k]} is not finite")
        if r.dtype.kind == "O" or c.dtype.kind == "O":
            # Python objects: each must be an integer (0.5 is not index 0)
            r = np.array([_check._integer(x, "a row of J") for x in r], dtype=object)
            c = np.array([_check._integer(x, "a column of J") for x in c], dtype=object)
        for name, a in (("row", r), ("column", c)):
            lo, hi = a.min(), a.max()
            if lo < 0 or hi >= n:
                k = int(np.flatnonzero((a < 0) | (a >= n))[0])
                raise ValueError(f"J's {name} index {a[k]} is outside 0..{n - 1}")
        r = r.astype(np.int64)
        c = c.astype(np.int64)
        same = r == c
        if np.any(same):
            k = int(np.flatnonzero(same)[0])
            raise ValueError(f"J has a diagonal entry J[{r[k]}, {r[k]}] = {v[k]}")
        lo, hi = np.minimum(r, c), np.maximum(r, c)
        return lo.astype(np.uint32), hi.astype(np.uint32), np.ascontiguousarray(v, dtype=np.float64)

    # ---- reading ---------------------------------------------------------

    @property
    def n(self):
        """Number of spins."""
        return self._h.shape[0]

    @property
    def h(self):
        """The fields, a read-only float64 array of length n."""
        return self._h

    def couplings(self):
        """(rows, cols, values) with rows < cols, each pair once (repeated
        pairs summed in the order given), sorted by (row, col)."""
        if self._merged is None:
            r, c, v = self._rows, self._cols, self._vals
            key = r.astype(np.int64) * self.n + c.astype(np.int64)
            order = np.argsort(key, kind="stable")
            key, v = key[order], v[order]
            first = np.ones(len(key), dtype=bool)
            first[1:] = key[1:] != key[:-1]
            starts = np.flatnonzero(first)
            # sequential sums in input order, as the builder sums duplicates
            sums = v[starts].copy()
            dup = np.flatnonzero(~first)
            if dup.size:
                group = np.cumsum(first) - 1
                for k in dup.tolist():
                    sums[group[k]] += v[k]
            uk = key[starts]
            out = ((uk // self.n).astype(np.uint32), (uk % self.n).astype(np.uint32), sums)
            for a in out:
                a.setflags(write=False)
            self._merged = out
        return self._merged

    def energy(self, states):
        """E(s) of one (n,) state, as a float, or of each row of a (k, n)
        block, as an array. States must hold only +1 and -1."""
        s = np.asarray(states)
        one = s.ndim == 1
        if s.ndim not in (1, 2) or s.shape[-1] != self.n:
            raise ValueError(f"states must have shape ({self.n},) or (k, {self.n}), got {s.shape}")
        s = _check.pm1(s.reshape(-1, self.n), "states").astype(np.float64)
        e = -(s @ self._h)
        if len(self._vals):
            e -= (s[:, self._rows] * s[:, self._cols]) @ self._vals
        return float(e[0]) if one else e

    # ---- building --------------------------------------------------------

    def sim(self, beta=1.0, seed=0):
        """A new Sim of this problem at beta with seed, through the builder.
        The Sim remembers this problem as sim.problem."""
        from .sim import Sim

        return Sim._from_problem(self, beta, seed)

    def anneal_reads(self, reads, beta_start, beta_end, rungs, sweeps, *, seed=0, threads=0):
        """Many independent anneals of this problem: read k is exactly the best
        state of self.sim(seed=seed + k).anneal(beta_start, beta_end, rungs,
        sweeps). The reads run on a pool of `threads` threads (0: all
        processors, qv.hardware_threads()); the result does not depend on the
        thread count. Returns (states, energies): a (reads, n) int8 array and
        its float64 energies. Raises as Sim.anneal for a refused ladder.
        """
        from concurrent.futures import ThreadPoolExecutor

        from . import capi
        from .sim import Sim

        reads = _check.u32(reads, "reads")
        seed = _check.u64(seed, "seed")
        threads = _check.u32(threads, "threads")
        if reads and seed + reads - 1 > _check.U64_MAX:
            raise OverflowError(f"seeds {seed} .. {seed + reads - 1} do not all fit an unsigned 64-bit integer")
        b0, b1 = _check.real(beta_start, "beta_start"), _check.real(beta_end, "beta_end")
        rungs, sweeps = _check.u32(rungs, "rungs"), _check.u32(sweeps, "sweeps")
        Sim._check_ladder(b0, b1, rungs, sweeps)
        states = np.empty((reads, self.n), dtype=np.int8)
        energies = np.empty(reads, dtype=np.float64)

        def one(k):
            with Sim._from_problem(self, 1.0, seed + k) as sim:
                energies[k] = sim.anneal(b0, b1, rungs, sweeps)
                states[k] = sim.spins

        workers = threads or int(capi.qv_hardware_threads())
        workers = max(1, min(workers, reads))
        if workers == 1:
            for k in range(reads):
                one(k)
        else:
            with ThreadPoolExecutor(max_workers=workers) as pool:
                for f in [pool.submit(one, k) for k in range(reads)]:
                    f.result()
        return states, energies

    # ---- plain data ------------------------------------------------------

    def __getstate__(self):
        return {"h": self._h, "rows": self._rows, "cols": self._cols, "values": self._vals}

    def __setstate__(self, state):
        # checked as a new problem: a pickle is outside input like any other
        try:
            h, J = state["h"], (state["rows"], state["cols"], state["values"])
        except (TypeError, KeyError):
            raise ValueError("not the state of a pickled Ising") from None
        self.__init__(h, J)

    def __eq__(self, other):
        if not isinstance(other, Ising):
            return NotImplemented
        a, b = self.couplings(), other.couplings()
        return (self.n == other.n and np.array_equal(self._h, other._h)
                and all(np.array_equal(x, y) for x, y in zip(a, b)))

    __hash__ = None

    def __repr__(self):
        return f"Ising(n={self.n}, couplings={len(self.couplings()[0])})"


del math
