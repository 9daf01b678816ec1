"""Device graphs against their coordinate definitions, embeddings checked
independently (chains disjoint and connected, every logical coupling
realised), applying and decoding embeddings through energies, and
sparsification through degrees, copies and the energy offset."""
import math
import os
from collections import deque

import numpy as np
import pytest

import quorvel as qv

import truth
from layout_truth import adjacency, degrees, edge_set, layout_edges


# ---- device graphs from their definitions -------------------------------------

PEGASUS_V = [2, 2, 2, 2, 10, 10, 10, 10, 6, 6, 6, 6]
PEGASUS_H = [6, 6, 6, 6, 2, 2, 2, 2, 10, 10, 10, 10]


def pegasus_pairs(m):
    """Qubit pairs of the Pegasus fabric P(m) by (u, w, k, z) coordinates."""
    def q(u, w, k, z):
        return ((u * m + w) * 12 + k) * (m - 1) + z

    def present(u, w, k, z):
        inside = 0 <= w < m and 0 <= k < 12 and 0 <= z < m - 1
        return inside and not ((w == 0 and k < 2) or (w == m - 1 and k >= 10))

    pairs = []
    for u in (0, 1):
        for w in range(m):
            for k in range(12):
                if not present(u, w, k, 0):
                    continue
                pairs += [(q(u, w, k, z), q(u, w, k, z + 1)) for z in range(m - 2)]
                if k % 2 == 0:
                    pairs += [(q(u, w, k, z), q(u, w, k + 1, z)) for z in range(m - 1)]
    for w in range(m):
        for k in range(12):
            lo = PEGASUS_H[k] if w == 0 else 0
            hi = PEGASUS_H[k] if w == m - 1 else 12
            for c in range(lo, hi):
                for s in range(m - 1):
                    a = (0, w, c, s)
                    b = (1, s + (k < PEGASUS_V[c]), k, w - (c < PEGASUS_H[k]))
                    if present(*a) and present(*b):
                        pairs.append((q(*a), q(*b)))
    return pairs


def zephyr_pairs(m, t):
    """Qubit pairs of Z(m, t) by (u, w, k, j, z) coordinates."""
    def q(u, w, k, j, z):
        return (((u * (2 * m + 1) + w) * t + k) * 2 + j) * m + z

    pairs = []
    for u in (0, 1):
        for w in range(2 * m + 1):
            for k in range(t):
                for j in (0, 1):
                    pairs += [(q(u, w, k, j, z), q(u, w, k, j, z + 1)) for z in range(m - 1)]
                for z in range(m):
                    pairs.append((q(u, w, k, 0, z), q(u, w, k, 1, z)))
                    if z >= 1:
                        pairs.append((q(u, w, k, 0, z), q(u, w, k, 1, z - 1)))
    for p in range(m):
        for r in range(m):
            for k in range(t):
                for k2 in range(t):
                    for a in (0, 1):
                        for b in (0, 1):
                            for i in (0, 1):
                                for i2 in (0, 1):
                                    pairs.append((q(0, 2 * p + 1 + i * (2 * a - 1), k, b, r),
                                                  q(1, 2 * r + 1 + i2 * (2 * b - 1), k2, a, p)))
    return pairs


Q7_OFFSETS = [(1, 0), (2, 1), (2, 3), (4, 1)]


def q7_pairs(width, height):
    offsets = []
    for dx, dy in Q7_OFFSETS:
        for _ in range(4):
            offsets.append((dx, dy))
            dx, dy = -dy, dx
    pairs = []
    for y in range(height):
        for x in range(width):
            for dx, dy in offsets:
                tx, ty = x + dx, y + dy
                if 0 <= tx < width and 0 <= ty < height and tx + width * ty > x + width * y:
                    pairs.append((x + width * y, tx + width * ty))
    return pairs


def nodes_of(pairs):
    """The qubit list (sorted endpoints) and the pairs renumbered as node indices."""
    qubits = np.unique(np.array(pairs, dtype=np.int64).ravel())
    where = {int(qb): i for i, qb in enumerate(qubits)}
    return qubits, {tuple(sorted((where[a], where[b]))) for a, b in pairs}


def qubit_map(sim):
    return [sim.qubit(i) for i in range(sim.n)]


@pytest.mark.parametrize("m", [2, 3, 4])
def test_pegasus_is_its_definition(m):
    sim = qv.Sim.pegasus(m, J=-0.5, seed=1)
    pairs = pegasus_pairs(m)
    qubits, edges = nodes_of(pairs)
    assert len(pairs) == len(edges), "the definition repeats no pair"
    assert sim.n == len(qubits) == 8 * (m - 1) * (3 * m - 1)
    assert qubit_map(sim) == qubits.tolist()
    assert sim.qubit(0) == 2 * (m - 1)  # the first present qubit is (0, 0, 2, 0)
    lay = sim.gpu_layout()
    r, c, w = layout_edges(lay)
    assert edge_set(r, c) == edges
    assert np.all(w == -0.5) and np.all(lay.h == 0)
    assert degrees(lay).max() <= 15
    if m >= 4:
        assert degrees(lay).max() == 15


@pytest.mark.parametrize("m,t", [(1, 1), (1, 4), (2, 2), (3, 1)])
def test_zephyr_is_its_definition(m, t):
    sim = qv.Sim.zephyr(m, t, J=2.0, seed=2)
    edges = nodes_of(zephyr_pairs(m, t))[1]
    couplers = 4 * t * (2 * m + 1) * (m - 1) + 2 * t * (2 * m + 1) * (2 * m - 1) + 16 * m * m * t * t
    assert sim.n == 4 * t * m * (2 * m + 1)
    assert qubit_map(sim) == list(range(sim.n))
    lay = sim.gpu_layout()
    r, c, w = layout_edges(lay)
    assert edge_set(r, c) == edges and len(edges) == couplers
    assert np.all(w == 2.0) and np.all(lay.h == 0)
    assert degrees(lay).max() <= 4 * t + 4
    if m >= 3:
        assert degrees(lay).max() == 4 * t + 4


@pytest.mark.parametrize("width,height,J,h", [(3, 2, 1.0, 0.0), (10, 10, -1.0, 0.5), (6, 1, 0.25, -2.0),
                                              (1, 7, 1.0, 1.0), (0, 5, 1.0, 1.0), (5, 0, 1.0, 0.0)])
def test_q7_is_its_definition(width, height, J, h):
    sim = qv.Sim.q7(width, height, J, h, seed=3)
    n = width * height
    assert sim.n == n
    assert qubit_map(sim) == [None] * n
    pairs = q7_pairs(width, height)
    lay = sim.gpu_layout()
    r, c, w = layout_edges(lay)
    assert edge_set(r, c) == set(pairs) and len(pairs) == len(r)
    assert np.all(w == J) and np.all(lay.h == np.float32(h))
    if n:
        assert degrees(lay).max() <= 16
        rows, cols = np.array(pairs, dtype=np.int64).reshape(-1, 2).T
        rng = np.random.default_rng(4)
        s = rng.choice(np.array([-1, 1], dtype=np.int8), size=n)
        sim.spins = s
        want = truth.energies(np.full(n, h), rows, cols, np.full(len(rows), J), s[None, :])[0]
        assert sim.energy == pytest.approx(want, abs=1e-9)


@pytest.mark.parametrize("make,exc", [
    (lambda: qv.Sim.pegasus(1), ValueError),
    (lambda: qv.Sim.pegasus(0), ValueError),
    (lambda: qv.Sim.pegasus(13378), ValueError),  # 24 m (m - 1) >= 2^32
    (lambda: qv.Sim.pegasus(2 ** 32), OverflowError),
    (lambda: qv.Sim.pegasus(-1), OverflowError),
    (lambda: qv.Sim.pegasus(2.0), TypeError),
    (lambda: qv.Sim.pegasus(2, float("nan")), ValueError),
    (lambda: qv.Sim.pegasus(2, beta=float("nan")), ValueError),
    (lambda: qv.Sim.pegasus(2, seed=-1), OverflowError),
    (lambda: qv.Sim.pegasus(2, seed=2 ** 64), OverflowError),
    (lambda: qv.Sim.zephyr(0, 4), ValueError),
    (lambda: qv.Sim.zephyr(2, 0), ValueError),
    (lambda: qv.Sim.zephyr(10000, 6), ValueError),  # 4 t m (2m + 1) >= 2^32
    (lambda: qv.Sim.zephyr(2 ** 32, 1), OverflowError),
    (lambda: qv.Sim.zephyr(1, 1, float("inf")), ValueError),
    (lambda: qv.Sim.zephyr(1, 1, beta=float("nan")), ValueError),
    (lambda: qv.Sim.q7(65536, 65536, 1.0, 0.0), ValueError),  # width * height >= 2^32
    (lambda: qv.Sim.q7(2 ** 32, 1, 1.0, 0.0), OverflowError),
    (lambda: qv.Sim.q7(3, 3, float("nan"), 0.0), ValueError),
    (lambda: qv.Sim.q7(3, 3, 1.0, float("inf")), ValueError),
    (lambda: qv.Sim.q7(3, 3, 1.0, 0.0, beta=float("nan")), ValueError),
    (lambda: qv.Sim.q7(3, 3, None, 0.0), TypeError),
])
def test_device_refusals(make, exc):
    with pytest.raises(exc):
        make()


def test_pegasus_at_the_qubit_index_limit_fits_or_refuses():
    # The library works out the memory a device graph needs and refuses what
    # this machine cannot hold: the package turns that into MemoryError.
    assert 24 * 13377 * 13376 < 2 ** 32 <= 24 * 13378 * 13377
    have = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    if have > 10 ** 12:
        pytest.skip("this machine might hold P(13377)")
    for make in (lambda: qv.Sim.pegasus(13377), lambda: qv.Sim.zephyr(4000, 4),
                 lambda: qv.Sim.q7(65000, 65000, 1.0, 0.0)):
        with pytest.raises(MemoryError):
            make()


@pytest.mark.parametrize("make", [lambda: qv.Sim.q7(3, 3, 1.0, 0.0), lambda: qv.Sim.square_lattice(3),
                                  lambda: qv.Ising(np.zeros(4), {(0, 1): 1.0}).sim()])
def test_no_qubit_map_reads_as_none(make):
    sim = make()
    assert qubit_map(sim) == [None] * sim.n


def test_qubit_refusals():
    sim = qv.Sim.pegasus(2)
    with pytest.raises(IndexError):
        sim.qubit(sim.n)
    with pytest.raises(OverflowError):
        sim.qubit(2 ** 32 + 1)
    with pytest.raises(OverflowError):
        sim.qubit(-1)
    with pytest.raises(TypeError):
        sim.qubit(1.0)
    sim.close()
    with pytest.raises(qv.ClosedError):
        sim.qubit(0)


# ---- embeddings checked independently -------------------------------------------

def assert_valid_embedding(chains, n, logical_pairs, hw):
    """Every variable below n has a non-empty chain; no site is in two chains
    or twice in one; each chain is connected in the hardware graph; and every
    logical coupling has a hardware coupler between its two chains."""
    lay = hw.gpu_layout()
    adj = adjacency(lay)
    assert len(chains) >= n
    owner = {}
    for v, chain in enumerate(chains):
        assert chain.dtype == np.uint32 and chain.size >= 1
        for site in chain.tolist():
            assert site < hw.n
            assert site not in owner, f"site {site} in chains {owner.get(site)} and {v}"
            owner[site] = v
        members = set(chain.tolist())
        reached, todo = {chain[0].item()}, deque([chain[0].item()])
        while todo:
            for b in adj[todo.popleft()] & members:
                if b not in reached:
                    reached.add(b)
                    todo.append(b)
        assert reached == members, f"chain {v} is not connected"
    for i, j in logical_pairs:
        ci, cj = chains[i].tolist(), set(chains[j].tolist())
        assert any(adj[a] & cj for a in ci), f"no coupler between the chains of {i} and {j}"


def _pairs(p):
    rows, cols, _ = p.couplings()
    return list(zip(rows.tolist(), cols.tolist()))


def _clique(n, J=1.0):
    return qv.Ising(np.zeros(n), {(i, j): J for i in range(n) for j in range(i + 1, n)})


def _random(n, density, seed, fields=True):
    h, r, c, v = truth.random_problem(n, density, seed, fields=fields)
    return qv.Ising(h, (r, c, v))


def _ring(n):
    return qv.Ising(np.zeros(n), {(i, (i + 1) % n): 1.0 for i in range(n)})


def _star(leaves):
    return qv.Ising(np.zeros(leaves + 1), {(0, j): 1.0 for j in range(1, leaves + 1)})


def _cubic12():
    """A 12-node hardware graph of maximum degree 3: a ring with its diameters."""
    J = {(i, (i + 1) % 12): 1.0 for i in range(12)}
    J.update({(i, i + 6): 1.0 for i in range(6)})
    return qv.Ising(np.zeros(12), J).sim()


EMBED_CASES = {
    "K4-in-P2": (lambda: _clique(4), lambda: qv.Sim.pegasus(2)),
    "K6-in-P3": (lambda: _clique(6), lambda: qv.Sim.pegasus(3)),
    "random-9-in-P3": (lambda: _random(9, 0.5, 5), lambda: qv.Sim.pegasus(3)),
    "ring-10-in-Z11": (lambda: _ring(10), lambda: qv.Sim.zephyr(1, 1)),
    "star-8-in-Z12": (lambda: _star(8), lambda: qv.Sim.zephyr(1, 2)),
    "K5-in-q7": (lambda: _clique(5), lambda: qv.Sim.q7(5, 5, 1.0, 0.0)),
    "isolated-in-P2": (lambda: qv.Ising(np.zeros(3), {}), lambda: qv.Sim.pegasus(2)),
}


@pytest.mark.parametrize("name", sorted(EMBED_CASES))
def test_embed_finds_a_valid_embedding(name):
    make_p, make_hw = EMBED_CASES[name]
    p, hw = make_p(), make_hw()
    logical = p.sim(seed=1)
    assert logical.chains == [] and logical.embed_sites == 0 and logical.embed_longest == 0
    assert logical.embed(hw, seed=3) is True
    chains = logical.chains
    assert len(chains) == p.n
    assert_valid_embedding(chains, p.n, _pairs(p), hw)
    lengths = [len(c) for c in chains]
    assert logical.embed_sites == sum(lengths) and logical.embed_longest == max(lengths)
    assert qv.site_lower_bound(logical, hw) <= logical.embed_sites
    # reproducible: the same seed on a fresh Sim gives the same chains
    again = p.sim(seed=99)
    assert again.embed(hw, seed=3)
    assert [c.tolist() for c in again.chains] == [c.tolist() for c in chains]


def test_a_sim_embeds_into_itself():
    sim = _random(8, 0.5, 6).sim()
    assert sim.embed(sim)
    assert_valid_embedding(sim.chains, sim.n, _pairs(sim.problem), sim)
    assert qv.site_lower_bound(sim, sim) == sim.n


def test_embedding_no_spins_succeeds_with_no_chains():
    hw = qv.Sim.pegasus(2)
    empty = qv.Sim.q7(0, 4, 1.0, 0.0)
    with pytest.raises(ValueError, match="no embedding"):
        empty.embed_apply(hw)
    assert empty.embed(hw)
    assert empty.chains == [] and empty.embed_sites == 0
    emb = empty.embed_apply(hw)
    assert emb.n == hw.n
    spins, broken = emb.unembed()
    assert spins.shape == (0,) and broken == 0


@pytest.mark.parametrize("make_p,make_hw", [
    (lambda: qv.Ising(np.zeros(41), {}), lambda: qv.Sim.pegasus(2)),  # more variables than nodes
    (lambda: _star(10), _cubic12),  # needs 8 + 10 sites on 12 nodes
    (lambda: _clique(5), lambda: qv.Sim.q7(2, 1, 1.0, 0.0)),
])
def test_a_failed_search_returns_false_and_keeps_the_embedding(make_p, make_hw):
    p, hw = make_p(), make_hw()
    logical = p.sim()
    before = []
    big = qv.Sim.zephyr(2, 4)
    if p.n <= big.n and logical.embed(big, seed=1):
        before = [c.tolist() for c in logical.chains]
    assert logical.embed(hw, seed=2, tries=1, max_steps=1000) is False
    assert [c.tolist() for c in logical.chains] == before


def _brute_site_bound(p, hw):
    """ceil((d - 2)/(D - 2)) sites for a variable of degree d > D, 1 otherwise;
    the variable count when D <= 2 or the hardware is empty."""
    rows, cols, _ = p.couplings()
    d = np.bincount(np.concatenate([rows, cols]).astype(np.int64), minlength=p.n)
    D = int(degrees(hw.gpu_layout()).max()) if hw.n else 0
    if hw.n == 0 or D <= 2:
        return p.n
    return int(sum(1 if x <= D else -(-(x - 2) // (D - 2)) for x in d.tolist()))


@pytest.mark.parametrize("make_p,make_hw", [
    (lambda: _star(10), _cubic12),
    (lambda: _star(10), lambda: _ring(6).sim()),
    (lambda: _star(20), lambda: qv.Sim.q7(4, 4, 1.0, 0.0)),
    (lambda: _clique(30), lambda: qv.Sim.pegasus(3)),
    (lambda: _clique(3), lambda: qv.Sim.q7(0, 3, 1.0, 0.0)),
    (lambda: _random(25, 0.8, 7), lambda: qv.Sim.zephyr(1, 1)),
])
def test_site_lower_bound_is_the_degree_formula(make_p, make_hw):
    p, hw = make_p(), make_hw()
    assert qv.site_lower_bound(p.sim(), hw) == _brute_site_bound(p, hw)


# clique constructions: (hardware, K from the construction's size)
CLIQUES = [
    (lambda: qv.Sim.zephyr(1, 4), 8),
    (lambda: qv.Sim.zephyr(2, 4), 8 * (2 * 2 - 1)),
    (lambda: qv.Sim.pegasus(3), 12 * (3 - 1)),
    (lambda: qv.Sim.pegasus(4), 12 * (4 - 1)),
]


@pytest.mark.parametrize("make_hw,K", CLIQUES)
def test_clique_embed_is_a_valid_complete_embedding(make_hw, K):
    hw = make_hw()
    logical = qv.Ising(np.zeros(3), {(0, 1): 1.0}).sim()
    size = logical.clique_embed(hw)
    assert size == K
    chains = logical.chains
    assert len(chains) == K
    assert_valid_embedding(chains, K, [(i, j) for i in range(K) for j in range(i + 1, K)], hw)


@pytest.mark.parametrize("make_hw", [
    lambda: qv.Sim.q7(6, 8, 1.0, 0.0),  # 48 nodes, as Z(1, 4), but no qubit map
    lambda: qv.Ising(np.zeros(48), {(i, i + 1): 1.0 for i in range(47)}).sim(),
    lambda: qv.Sim.zephyr(2, 2),  # t != 4
    lambda: qv.Sim.pegasus(2),
])
def test_clique_embed_without_a_construction_is_none(make_hw):
    hw = make_hw()
    logical = _clique(3).sim()
    assert logical.embed(qv.Sim.pegasus(2))
    before = [c.tolist() for c in logical.chains]
    assert logical.clique_embed(hw) is None
    assert [c.tolist() for c in logical.chains] == before


def _closed_sim():
    s = qv.Sim.pegasus(2)
    s.close()
    return s


@pytest.mark.parametrize("call,exc", [
    (lambda lg, hw: lg.embed(_random(3, 1.0, 0)), TypeError),  # an Ising, not a Sim
    (lambda lg, hw: lg.embed(None), TypeError),
    (lambda lg, hw: lg.embed(hw._ptr), TypeError),  # a raw handle
    (lambda lg, hw: lg.embed(_closed_sim()), qv.ClosedError),
    (lambda lg, hw: lg.embed(hw, seed=-1), OverflowError),
    (lambda lg, hw: lg.embed(hw, seed=2 ** 64), OverflowError),
    (lambda lg, hw: lg.embed(hw, tries=2 ** 32), OverflowError),
    (lambda lg, hw: lg.embed(hw, max_steps=2 ** 64), OverflowError),
    (lambda lg, hw: lg.embed(hw, tries=1.5), TypeError),
    (lambda lg, hw: lg.clique_embed("P3"), TypeError),
    (lambda lg, hw: lg.clique_embed(_closed_sim()), qv.ClosedError),
    (lambda lg, hw: qv.site_lower_bound(lg, object()), TypeError),
    (lambda lg, hw: qv.site_lower_bound(_random(3, 1.0, 0), hw), TypeError),
    (lambda lg, hw: qv.site_lower_bound(lg, _closed_sim()), qv.ClosedError),
    (lambda lg, hw: qv.site_lower_bound(_closed_sim(), hw), qv.ClosedError),
    (lambda lg, hw: lg.embed_apply(hw), ValueError),  # no embedding yet
    (lambda lg, hw: lg.embed_apply([hw]), TypeError),
    (lambda lg, hw: lg.unembed(), ValueError),  # no embedding
])
def test_embedding_refusals(call, exc):
    logical, hw = _clique(4).sim(), qv.Sim.pegasus(3)
    with pytest.raises(exc):
        call(logical, hw)


def test_calls_on_a_closed_logical_sim_raise():
    hw = qv.Sim.pegasus(2)
    logical = _clique(3).sim()
    assert logical.embed(hw)
    logical.close()
    for call in (lambda: logical.embed(hw), lambda: logical.clique_embed(hw), lambda: logical.chains,
                 lambda: logical.embed_sites, lambda: logical.embed_longest,
                 lambda: logical.embed_apply(hw), lambda: logical.unembed()):
        with pytest.raises(qv.ClosedError):
            call()


# ---- applying and decoding --------------------------------------------------------

def _default_strength(p):
    rows, cols, vals = p.couplings()
    m = max([0.0] + np.abs(vals).tolist() + np.abs(p.h).tolist())
    return 4 * m if m > 0 else 2.0


def _chain_couplers(chains, adj):
    """Hardware couplers with both ends in one chain."""
    return sum(1 for c in chains for a in c.tolist() for b in adj[a] if a < b and b in set(c.tolist()))


def _on_chains(chains, state, n_hw, rng):
    """A hardware state: each chain's sites take its variable's spin, the rest random."""
    s = rng.choice(np.array([-1, 1], dtype=np.int8), size=n_hw)
    for v, chain in enumerate(chains):
        s[chain] = state[v]
    return s


@pytest.mark.parametrize("name,strength", [
    ("random-9-in-P3", 0.5), ("random-9-in-P3", 7.0), ("random-9-in-P3", 0.0), ("random-9-in-P3", -1.0),
    ("random-9-in-P3", float("inf")), ("random-9-in-P3", float("nan")), ("K6-in-P3", 3.0),
    ("ring-10-in-Z11", 0.0), ("star-8-in-Z12", 2.5), ("K5-in-q7", 0.0), ("isolated-in-P2", 1.0),
])
def test_applied_energy_is_the_logical_energy_less_the_chains(name, strength):
    make_p, make_hw = EMBED_CASES[name]
    p, hw = make_p(), make_hw()
    logical = p.sim(beta=0.7, seed=12)
    assert logical.embed(hw, seed=4)
    chains = logical.chains
    emb = logical.embed_apply(hw, chain_strength=strength)
    assert (emb.n, emb.beta, emb.seed) == (hw.n, 0.7, 12)
    assert [c.tolist() for c in emb.chains] == [c.tolist() for c in chains]
    used = strength if math.isfinite(strength) and strength > 0 else _default_strength(p)
    links = _chain_couplers(chains, adjacency(hw.gpu_layout()))
    rng = np.random.default_rng(13)
    for state in truth.all_states(p.n)[rng.choice(2 ** p.n, size=6)]:
        emb.spins = _on_chains(chains, state, hw.n, rng)
        assert emb.energy == pytest.approx(p.energy(state) - used * links, abs=1e-9 * (1 + used * links))
        spins, broken = emb.unembed()
        assert spins.dtype == np.int8 and broken == 0
        np.testing.assert_array_equal(spins, state)


def test_all_zero_problem_takes_chain_strength_two():
    p = qv.Ising(np.zeros(4), {(0, 1): 0.0, (1, 2): 0.0, (2, 3): 0.0, (0, 3): 0.0})
    hw = qv.Sim.pegasus(3)
    logical = p.sim()
    assert logical.clique_embed(hw) == 24
    emb = logical.embed_apply(hw)
    chains = logical.chains
    emb.spins = np.ones(hw.n, dtype=np.int8)
    assert emb.energy == pytest.approx(-2.0 * _chain_couplers(chains, adjacency(hw.gpu_layout())))


def _majority(groups, s):
    """Per group of nodes the majority of s over it (ties +1), and how many groups are split."""
    up = np.array([(s[g] > 0).sum() for g in groups])
    size = np.array([len(g) for g in groups])
    return np.where(2 * up >= size, 1, -1), int(((up > 0) & (up < size)).sum())


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_unembed_is_the_majority_of_each_chain(seed):
    p, hw = _clique(5), qv.Sim.pegasus(3)
    logical = p.sim()
    assert logical.clique_embed(hw)
    chains = logical.chains
    emb = logical.embed_apply(hw, 3.0)
    rng = np.random.default_rng(seed)
    s = rng.choice(np.array([-1, 1], dtype=np.int8), size=hw.n)
    emb.spins = s
    want, split = _majority(chains, s)
    spins, broken = emb.unembed()
    # one spin per clique member, more than the logical problem's five
    assert len(spins) == len(chains) == 24
    np.testing.assert_array_equal(spins, want)
    assert broken == split


def test_a_clique_smaller_than_the_problem_is_refused():
    logical = _clique(9).sim()
    assert logical.clique_embed(qv.Sim.zephyr(1, 4)) == 8
    with pytest.raises(ValueError, match="fewer"):
        logical.embed_apply(qv.Sim.zephyr(1, 4))


def test_an_embedding_made_for_other_hardware_is_refused():
    logical = _clique(5).sim()
    assert logical.clique_embed(qv.Sim.pegasus(3)) == 24
    assert max(int(c.max()) for c in logical.chains) >= qv.Sim.pegasus(2).n
    with pytest.raises(ValueError, match="another hardware"):
        logical.embed_apply(qv.Sim.pegasus(2))


def test_apply_takes_a_real_strength():
    logical, hw = _clique(3).sim(), qv.Sim.pegasus(2)
    assert logical.embed(hw)
    with pytest.raises(TypeError):
        logical.embed_apply(hw, chain_strength="strong")


# ---- sparsification -------------------------------------------------------------

def _lattice_problem(L):
    J = {}
    for y in range(L):
        for x in range(L):
            J[(x + L * y, (x + 1) % L + L * y)] = 1.0
            J[(x + L * y, x + L * ((y + 1) % L))] = -1.0
    return qv.Ising(np.zeros(L * L), J)


SPARSIFY_CASES = {
    "star-10-k3": (lambda: _star(10), 3),
    "dense-12-k3": (lambda: _random(12, 0.8, 8), 3),
    "dense-12-k4": (lambda: _random(12, 0.8, 9), 4),
    "dense-12-k5": (lambda: _random(14, 0.9, 10), 5),
    "lattice-k4": (lambda: _lattice_problem(4), 4),
    "degree-k-plus-1": (lambda: _star(5), 4),
    "all-zero": (lambda: qv.Ising(np.zeros(6), {(0, j): 0.0 for j in range(1, 6)}), 3),
}


def _expected_copies(p, k):
    rows, cols, _ = p.couplings()
    d = np.bincount(np.concatenate([rows, cols]).astype(np.int64), minlength=p.n)
    return [1 if x <= k else max(2, -(-(x - 2) // (k - 2))) for x in d.tolist()]


def _expected_strength(p):
    rows, cols, vals = p.couplings()
    r = np.abs(p.h).copy()
    np.add.at(r, rows, np.abs(vals))
    np.add.at(r, cols, np.abs(vals))
    m = float(r.max()) if p.n else 0.0
    return 2 * m if m > 0 else 1.0


@pytest.mark.parametrize("name", sorted(SPARSIFY_CASES))
def test_sparsify_bounds_degree_and_keeps_the_energy(name):
    make, k = SPARSIFY_CASES[name]
    p = make()
    src = p.sim(beta=0.4, seed=21)
    sp = src.sparsify(k)
    assert (sp.beta, sp.seed) == (0.4, 21)
    assert sp.sparsify_variables == p.n
    lay = sp.gpu_layout()
    assert degrees(lay).max() <= k
    copies = [sp.copies(v) for v in range(p.n)]
    assert all(c.dtype == np.uint32 for c in copies)
    np.testing.assert_array_equal(np.concatenate(copies), np.arange(sp.n))  # consecutive, variable 0 first
    assert [len(c) for c in copies] == _expected_copies(p, k)
    assert sp.sparsify_offset == pytest.approx(_expected_strength(p) * (sp.n - p.n))
    owner = np.repeat(np.arange(p.n), [len(c) for c in copies])
    rng = np.random.default_rng(22)
    for state in truth.all_states(p.n)[rng.choice(2 ** p.n, size=6)]:
        sp.spins = state[owner]
        assert sp.energy + sp.sparsify_offset == pytest.approx(p.energy(state), abs=1e-9 * (1 + sp.n))
        spins, disagreeing = sp.project()
        assert disagreeing == 0
        np.testing.assert_array_equal(spins, state)


def test_sparsify_leaves_a_low_degree_problem_as_it_was():
    p = _lattice_problem(4)
    sp = p.sim().sparsify(4)
    assert sp.n == p.n and sp.sparsify_offset == 0.0
    r, c, w = layout_edges(sp.gpu_layout())
    rows, cols, vals = p.couplings()
    assert edge_set(r, c) == edge_set(rows, cols)


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_project_is_the_majority_of_each_copy_list(seed):
    p = _random(12, 0.9, seed)
    sp = p.sim().sparsify(3)
    copies = [sp.copies(v) for v in range(p.n)]
    rng = np.random.default_rng(seed)
    s = rng.choice(np.array([-1, 1], dtype=np.int8), size=sp.n)
    sp.spins = s
    want, split = _majority(copies, s)
    spins, disagreeing = sp.project()
    np.testing.assert_array_equal(spins, want)
    assert disagreeing == split


def test_a_sim_not_made_by_sparsify_has_no_copies():
    sim = _random(5, 0.5, 1).sim()
    assert sim.sparsify_variables == 0
    assert sim.sparsify_offset is None
    with pytest.raises(IndexError):
        sim.copies(0)
    with pytest.raises(ValueError):
        sim.project()


@pytest.mark.parametrize("call,exc", [
    (lambda s: s.sparsify(2), ValueError),
    (lambda s: s.sparsify(0), ValueError),
    (lambda s: s.sparsify(-1), OverflowError),
    (lambda s: s.sparsify(2 ** 32), OverflowError),
    (lambda s: s.sparsify(3.0), TypeError),
    (lambda s: s.sparsify(3).copies(6), IndexError),
    (lambda s: s.sparsify(3).copies(2 ** 32), OverflowError),
    (lambda s: s.sparsify(3).copies(-1), OverflowError),
])
def test_sparsify_refusals(call, exc):
    with pytest.raises(exc):
        call(_random(6, 1.0, 2).sim())


def test_sparsify_calls_on_closed_sims_raise():
    src = _random(6, 1.0, 3).sim()
    sp = src.sparsify(3)
    src.close()
    with pytest.raises(qv.ClosedError):
        src.sparsify(3)
    sp.close()
    for call in (lambda: sp.copies(0), lambda: sp.project(), lambda: sp.sparsify_offset,
                 lambda: sp.sparsify_variables):
        with pytest.raises(qv.ClosedError):
            call()
