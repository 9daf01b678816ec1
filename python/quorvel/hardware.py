"""Hardware graphs, minor embeddings and sparsification.

Device constructors (Sim.pegasus, Sim.zephyr, Sim.q7) make Sims whose
couplers are the machine's; any Sim can serve as hardware. A logical Sim
keeps at most one embedding (one chain of hardware nodes per variable, or
one per clique member), made by logical.embed(hardware) or
logical.clique_embed(hardware) and read as logical.chains.
logical.embed_apply(hardware) builds the problem on the hardware nodes,
whose embedded.unembed() reads one logical spin per chain back.
sim.sparsify(k) rewrites a problem so that no spin has more than k
neighbours, and the rewritten Sim's project() reads the source spins back.

A search that finds no embedding is a result, not an error: embed returns
False and clique_embed None, both leaving the embedding as it was.
"""
import contextlib
import ctypes
from typing import List, Optional, Tuple

import numpy as np

from . import _check, capi

__all__ = ["site_lower_bound"]

_NO_QUBIT = 0xFFFFFFFF
_NO_PROJECTION = 0xFFFFFFFF


def _as_sim(x, name):
    """x when it is a Sim; TypeError for anything else (a Model, a pointer)."""
    from .sim import Sim

    if not isinstance(x, Sim):
        raise TypeError(f"{name} must be a quorvel Sim, not {type(x).__name__}")
    return x


@contextlib.contextmanager
def _both(a, b):
    """Holds the locks of two Sims, taken in id() order so that two threads
    locking the same pair in opposite roles cannot deadlock; yields both live
    pointers (the same Sim twice takes its re-entrant lock twice)."""
    first, second = (a, b) if id(a) <= id(b) else (b, a)
    with first._lock, second._lock:
        yield a._live(), b._live()


def _copy_u32(fn, p, i, count):
    """Copy-out of a u32 list by fn(p, i, dst, cap) of known length."""
    out = np.empty(count, dtype=np.uint32)
    if count:
        got = fn(p, i, _check.as_ptr(out, ctypes.c_uint32), count)
        if got != count:
            raise RuntimeError(f"the library copied {got} of {count} entries")
    return out


def _chain_lengths(p):
    """Lengths of the chains of the embedding the Sim holds, in chain order;
    empty when it holds none. Every chain of a kept embedding has a site, so
    the chains are read until their lengths add up to qv_embed_sites."""
    total = capi.qv_embed_sites(p)
    lengths = []
    seen = 0
    while seen < total:
        if len(lengths) > _check.U32_MAX:
            raise RuntimeError("the embedding has more chains than a u32 index reaches")
        length = capi.qv_embed_chain(p, len(lengths), None, 0)
        if length == 0:
            raise RuntimeError(f"chain {len(lengths)} is empty although {total - seen} sites remain")
        lengths.append(length)
        seen += length
    return lengths


def _chains(p):
    return [_copy_u32(capi.qv_embed_chain, p, i, length) for i, length in enumerate(_chain_lengths(p))]


def site_lower_bound(logical, hardware) -> int:
    """A lower bound on the total number of hardware nodes (chain sites) that
    any embedding of logical into hardware needs: with D the largest hardware
    degree (D > 2), a variable of degree d > D needs ceil((d - 2)/(D - 2))
    sites, every other one 1; with D <= 2 or an empty hardware graph, the
    logical variable count. Both must be live Sims (TypeError otherwise)."""
    logical, hardware = _as_sim(logical, "logical"), _as_sim(hardware, "hardware")
    with _both(logical, hardware) as (lp, hp):
        return int(capi.qv_site_lower_bound(lp, hp))


class HardwareMixin:
    """Methods of this family on a Sim."""

    # ---- device graphs ---------------------------------------------------

    @classmethod
    def pegasus(cls, m, J=1.0, *, beta=1.0, seed=0):
        """The Pegasus fabric P(m): 8(m-1)(3m-1) nodes (the qubits with at
        least one coupler, in ascending qubit order), coupling J on every
        coupler, no fields, with its qubit map (sim.qubit(i)). Raises
        ValueError for m < 2 or 24m(m-1) >= 2^32 (qubit indices past u32),
        MemoryError for a size this machine cannot hold."""
        m = _check.u32(m, "m")
        if m < 2:
            raise ValueError(f"m = {m}: a Pegasus graph needs m >= 2")
        if 24 * m * (m - 1) >= 1 << 32:
            raise ValueError(f"m = {m}: P(m) has qubit indices past 32 bits (24m(m-1) >= 2^32)")
        J = _check.finite(J, "J")
        b, sd = _check.beta(beta), _check.u64(seed, "seed")
        ptr = capi.qv_pegasus_new(m, J, b, sd)
        if not ptr:
            raise MemoryError(f"P({m}) cannot be held")
        return cls._adopt(ptr, b, sd)

    @classmethod
    def zephyr(cls, m, t, J=1.0, *, beta=1.0, seed=0):
        """The Zephyr graph Z(m, t): 4tm(2m+1) nodes, qubit map 0, 1, 2, ...,
        coupling J on every coupler, no fields. Raises ValueError for m = 0,
        t = 0 or 4tm(2m+1) >= 2^32, MemoryError for a size this machine
        cannot hold."""
        m, t = _check.u32(m, "m"), _check.u32(t, "t")
        if m == 0 or t == 0:
            raise ValueError(f"Z({m}, {t}): a Zephyr graph needs m >= 1 and t >= 1")
        nodes = 4 * t * m * (2 * m + 1)
        if nodes >= 1 << 32:
            raise ValueError(f"Z({m}, {t}) has {nodes} qubits, past 32-bit indices")
        J = _check.finite(J, "J")
        b, sd = _check.beta(beta), _check.u64(seed, "seed")
        ptr = capi.qv_zephyr_new(m, t, J, b, sd)
        if not ptr:
            raise MemoryError(f"Z({m}, {t}) cannot be held")
        return cls._adopt(ptr, b, sd)

    @classmethod
    def q7(cls, width, height, J, h, *, beta=1.0, seed=0):
        """The width x height Q7 grid (node x + width*y): each site coupled
        with coupling J to the sites at the 16 offsets (1,0), (2,1), (2,3),
        (4,1) and their rotations by quarter turns that lie inside the grid
        (open boundaries), field h on every site, no qubit map. A zero width
        or height gives a Sim of no spins. Raises ValueError when
        width*height >= 2^32, MemoryError for a size this machine cannot hold."""
        width, height = _check.u32(width, "width"), _check.u32(height, "height")
        if width * height >= 1 << 32:
            raise ValueError(f"a {width} x {height} grid has {width * height} sites, past 32-bit indices")
        J, h = _check.finite(J, "J"), _check.finite(h, "h")
        b, sd = _check.beta(beta), _check.u64(seed, "seed")
        ptr = capi.qv_q7_new(width, height, J, h, b, sd)
        if not ptr:
            raise MemoryError(f"a {width} x {height} Q7 grid cannot be held")
        return cls._adopt(ptr, b, sd)

    def qubit(self, i) -> Optional[int]:
        """The hardware qubit index of node i, or None when this Sim has no
        qubit map (Q7 grids and every Sim not made by Sim.pegasus or
        Sim.zephyr). IndexError for i >= n."""
        i = _check.u32(i, "i")
        with self._lock:
            p = self._live()
            _check.index(i, capi.qv_len(p), "node")
            q = capi.qv_qubit(p, i)
        # a qubit map never holds 0xFFFFFFFF: the constructors refuse sizes
        # whose qubit indices would reach it
        return None if q == _NO_QUBIT else int(q)

    # ---- embeddings ------------------------------------------------------

    def embed(self, hardware, seed=0, tries=0, max_steps=0) -> bool:
        """Searches a minor embedding of this Sim's problem into hardware's
        graph (a randomised rip-up-and-reroute search, reproducible for one
        seed; tries 0 means 10 passes after the first, max_steps 0 means
        200000 shortest-path searches). True when one was found: it replaces
        this Sim's embedding (read it as self.chains). False when the search
        failed (more variables than hardware nodes, more sites needed than
        there are, or the budget spent): the embedding is left as it was.
        Neither Sim's spins, beta or seed change."""
        hardware = _as_sim(hardware, "hardware")
        seed = _check.u64(seed, "seed")
        tries, max_steps = _check.u32(tries, "tries"), _check.u64(max_steps, "max_steps")
        with _both(self, hardware) as (lp, hp):
            return bool(capi.qv_embed(lp, hp, seed, tries, max_steps))

    def clique_embed(self, hardware) -> Optional[int]:
        """Stores the native embedding of a complete graph K_K into hardware,
        a genuine Zephyr Z(a, 4) or Pegasus P(a) Sim (a <= 64), as this Sim's
        embedding, and returns K (its chain count), whatever this Sim's size:
        embed_apply then takes any problem of at most K spins. None when
        hardware has no qubit map or no construction fits its graph; the
        embedding is then left as it was."""
        hardware = _as_sim(hardware, "hardware")
        size = ctypes.c_int32(0)
        with _both(self, hardware) as (lp, hp):
            if not capi.qv_clique_embed(lp, hp, ctypes.byref(size)):
                return None
        return int(size.value)

    @property
    def chains(self) -> List[np.ndarray]:
        """The chains of the embedding this Sim holds, one uint32 array of
        hardware node indices per chain, in chain order (logical variables
        for embed, clique members for clique_embed; an embedded Sim holds a
        copy of the one it was applied with). An empty list when the Sim
        holds no embedding, or the embedding of a Sim of no spins."""
        with self._lock:
            return _chains(self._live())

    @property
    def embed_longest(self) -> int:
        """Length of the longest chain; 0 without an embedding or chains."""
        with self._lock:
            return int(capi.qv_embed_longest(self._live()))

    @property
    def embed_sites(self) -> int:
        """Sum of the chain lengths (hardware nodes used); 0 without an embedding."""
        with self._lock:
            return int(capi.qv_embed_sites(self._live()))

    def embed_apply(self, hardware, chain_strength=0.0):
        """A new Sim on hardware's nodes that realises this Sim's problem
        through its embedding: every hardware coupler inside a chain gets
        +chain_strength, every logical coupling J is shared as J/c over the c
        hardware couplers that join its two chains, and every field h is
        shared as h/len over its chain's sites. hardware contributes only its
        adjacency and node count. chain_strength is used when positive and
        finite, else the default 4 max(|J|, |h|) (2 when that is 0). When
        every chain agrees, the new Sim's energy is the logical energy minus
        chain_strength times the number of chain couplers. The new Sim keeps
        a copy of the embedding (for unembed), takes this Sim's beta and
        seed, and starts from random spins.

        Raises ValueError when this Sim holds no embedding, one of fewer
        chains than it has spins (a clique too small), or one with sites
        past hardware's nodes (made for another hardware Sim); MemoryError
        when the result cannot be held."""
        hardware = _as_sim(hardware, "hardware")
        strength = _check.real(chain_strength, "chain_strength")
        with _both(self, hardware) as (lp, hp):
            n = capi.qv_len(lp)
            chains = _chains(lp)
            if len(chains) < n:
                if not chains:
                    raise ValueError("this Sim holds no embedding: call embed or clique_embed first")
                raise ValueError(f"the embedding has {len(chains)} chains, fewer than the {n} spins")
            nodes = capi.qv_len(hp)
            for v, chain in enumerate(chains):
                if chain.size and int(chain.max()) >= nodes:
                    raise ValueError(f"chain {v} uses node {int(chain.max())}, past the {nodes} nodes of "
                                     "this hardware (an embedding made for another hardware Sim)")
            ptr = capi.qv_embed_apply(lp, hp, strength)
            if not ptr:
                if n == 0 and not chains:
                    raise ValueError("this Sim holds no embedding: call embed or clique_embed first")
                raise MemoryError(f"the embedded problem on {nodes} nodes cannot be held")
            return self._child(ptr)

    def unembed(self) -> Tuple[np.ndarray, int]:
        """(spins, broken): one logical spin per chain of the embedding this
        Sim holds, the majority of its sites' current spins (ties +1), as an
        int8 array in chain order, and the number of chains whose sites
        disagree. Raises ValueError when the Sim holds no embedding."""
        with self._lock:
            p = self._live()
            count = len(_chain_lengths(p))
            out = np.empty(max(count, 1), dtype=np.int8)
            broken = capi.qv_unembed(p, _check.as_ptr(out, ctypes.c_int8), len(out))
            if broken < 0:
                raise ValueError("this Sim holds no embedding: make it with embed_apply")
            return out[:count].copy(), int(broken)

    # ---- sparsification --------------------------------------------------

    def sparsify(self, k):
        """A new Sim of the same problem in which no spin has more than k
        neighbours: a variable of degree d > k becomes max(2, ceil((d-2)/(k-2)))
        copies joined in a chain by ferromagnetic couplers of strength
        2 max_i(|h_i| + sum_j |J_ij|) (1 when that is 0), its couplings dealt
        among the copies and its field shared evenly. The new Sim takes this
        Sim's beta and seed and starts from random spins; read the copies
        with .copies(v), the offset with .sparsify_offset and the source
        spins with .project(). Raises ValueError for k <= 2, MemoryError when
        the result cannot be held."""
        k = _check.u32(k, "k")
        if k <= 2:
            raise ValueError(f"k = {k}: sparsify needs k >= 3")
        with self._lock:
            ptr = capi.qv_sparsify(self._live(), k)
            if not ptr:
                raise MemoryError("the sparsified problem cannot be held")
            return self._child(ptr)

    @property
    def sparsify_variables(self) -> int:
        """Number of source variables of a Sim made by sparsify; 0 for any other Sim."""
        with self._lock:
            return int(capi.qv_sparsify_variables(self._live()))

    def copies(self, v) -> np.ndarray:
        """The node indices (uint32, consecutive) of source variable v's
        copies in a Sim made by sparsify. IndexError for v >= sparsify_variables
        (always, for a Sim that sparsify did not make)."""
        v = _check.u32(v, "v")
        with self._lock:
            p = self._live()
            count = capi.qv_sparsify_variables(p)
            if v >= count:
                raise IndexError(f"source variable {v} is outside the {count} of this Sim "
                                 "(a Sim made by sparsify has one per source spin)")
            return _copy_u32(capi.qv_sparsify_copies, p, v, capi.qv_sparsify_copies(p, v, None, 0))

    @property
    def sparsify_offset(self) -> Optional[float]:
        """The sum of the chain couplers of a Sim made by sparsify: when the
        copies of every variable agree, source energy = this Sim's energy +
        offset (for the weights it was built with). None for a Sim that
        sparsify did not make (or made from a Sim of no spins)."""
        with self._lock:
            p = self._live()
            if capi.qv_sparsify_variables(p) == 0:
                return None
            return capi.qv_sparsify_offset(p)

    def project(self) -> Tuple[np.ndarray, int]:
        """(spins, disagreeing) for a Sim made by sparsify: per source
        variable the majority of its copies' current spins (+1 when at least
        half are up), an int8 array in source order, and the number of
        variables whose copies disagree. Raises ValueError for a Sim that
        sparsify did not make."""
        with self._lock:
            p = self._live()
            count = capi.qv_sparsify_variables(p)
            out = np.empty(max(count, 1), dtype=np.int8)
            got = capi.qv_sparsify_project(p, _check.as_ptr(out, ctypes.c_int8), len(out))
            if got == _NO_PROJECTION:
                raise ValueError("this Sim has no copy lists: make it with sparsify")
            return out[:count].copy(), int(got)
