"""Independent truth for the tests: enumeration over all 2^n states in numpy."""
import itertools

import numpy as np


def all_states(n):
    """(2^n, n) int8 array of every ±1 state, in binary order (spin 0 slowest)."""
    return np.array(list(itertools.product((-1, 1), repeat=n)), dtype=np.int8).reshape(-1, n)


def energies(h, rows, cols, vals, states):
    """E(s) = -sum h_i s_i - sum w s_r s_c for each row of states."""
    s = np.asarray(states, dtype=np.float64)
    e = -(s @ np.asarray(h, dtype=np.float64))
    if len(vals):
        e -= (s[:, rows] * s[:, cols]) @ np.asarray(vals, dtype=np.float64)
    return e


def boltzmann(e, beta):
    """Exact probabilities exp(-beta E) / Z over the enumerated energies."""
    w = -beta * (e - e.min())
    p = np.exp(w)
    return p / p.sum()


def log_z(e, beta):
    """ln sum exp(-beta E), stably."""
    a = -beta * np.asarray(e, dtype=np.float64)
    m = a.max()
    return float(m + np.log(np.exp(a - m).sum()))


def random_problem(n, density, seed, fields=True, integer=False):
    """(h, rows, cols, vals) of a random problem: Gaussian or ±1 couplings."""
    rng = np.random.default_rng(seed)
    rows, cols = np.triu_indices(n, 1)
    keep = rng.random(len(rows)) < density
    rows, cols = rows[keep], cols[keep]
    if integer:
        vals = rng.choice([-1.0, 1.0], size=len(rows))
        h = rng.choice([-1.0, 0.0, 1.0], size=n) if fields else np.zeros(n)
    else:
        vals = rng.normal(size=len(rows))
        h = rng.normal(scale=0.5, size=n) if fields else np.zeros(n)
    return h, rows, cols, vals


def cut_weights(rows, cols, vals, states):
    """sum of -J over the edges whose two spins differ, for each row of states."""
    s = np.asarray(states)
    cut = s[:, rows] != s[:, cols]
    return cut.astype(np.float64) @ -np.asarray(vals, dtype=np.float64)


def marginals(states, e, beta):
    """Exact P(s_i = +1) at beta for every spin, from the enumerated energies."""
    p = boltzmann(e, beta)
    return (np.asarray(states) == 1).astype(np.float64).T @ p


def grid_edges(width, height, periodic):
    """(rows, cols) with rows < cols of a width x height grid, spin x + width*y,
    each spin joined to its right and lower neighbour (wrapping when periodic)."""
    pairs = set()
    for y in range(height):
        for x in range(width):
            v = x + width * y
            for dx, dy in ((1, 0), (0, 1)):
                nx, ny = x + dx, y + dy
                if periodic:
                    nx, ny = nx % width, ny % height
                elif nx >= width or ny >= height:
                    continue
                u = nx + width * ny
                pairs.add((min(u, v), max(u, v)))
    rows, cols = np.array(sorted(pairs), dtype=np.int64).T
    return rows, cols


def enumerated_problem(n, density, seed, fields=True, integer=False):
    """random_problem with every state and its energy: (h, rows, cols, vals, states, e)."""
    h, rows, cols, vals = random_problem(n, density, seed, fields, integer)
    states = all_states(n)
    return h, rows, cols, vals, states, energies(h, rows, cols, vals, states)


def qvp_problem(text):
    """(n, h, rows, cols, vals) of qvp text: its spins, bias lines (added per
    spin) and two-spin factor lines `factor weight i j` (one-spin factors
    join the fields). Higher-order factors raise ValueError."""
    n, h, rows, cols, vals = 0, {}, [], [], []
    for line in text.splitlines():
        tok = line.split("#")[0].split()
        if not tok:
            continue
        if tok[0] == "spins":
            n = int(tok[1])
        elif tok[0] == "bias":
            h[int(tok[1])] = h.get(int(tok[1]), 0.0) + float(tok[2])
        elif tok[0] == "factor":
            spins = [int(t) for t in tok[2:]]
            if len(spins) == 1:
                h[spins[0]] = h.get(spins[0], 0.0) + float(tok[1])
            elif len(spins) == 2:
                rows.append(spins[0]), cols.append(spins[1]), vals.append(float(tok[1]))
            else:
                raise ValueError(f"a factor of {len(spins)} spins")
    hv = np.zeros(n)
    for i, v in h.items():
        hv[i] = v
    return n, hv, np.array(rows, dtype=np.int64), np.array(cols, dtype=np.int64), np.array(vals)


def hubo_energies(terms, states):
    """E(s) = -sum_t w_t prod_{i in t} s_i for each row of states; terms are
    (variables, weight)."""
    s = np.asarray(states, dtype=np.float64)
    e = np.zeros(s.shape[0])
    for variables, w in terms:
        e -= w * np.prod(s[:, list(variables)], axis=1)
    return e


def pair_couplings(energy, n):
    """Couplings J_ij recovered from an energy function of ±1 states by the
    four-point difference at the all -1 background:
    J_ij = -(E(++) - E(+-) - E(-+) + E(--)) / 4, a dict {(i, j): J_ij}."""
    out = {}
    for i in range(n):
        for j in range(i + 1, n):
            quad = []
            for si, sj in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
                s = -np.ones(n, dtype=np.int8)
                s[i], s[j] = si, sj
                quad.append(energy(s))
            out[(i, j)] = -(quad[0] - quad[1] - quad[2] + quad[3]) / 4
    return out


# Under a sanitizer build the interpreter runs with the sanitizer runtime
# preloaded; its shadow memory cannot live under an address-space limit.
import os as _os

UNDER_SANITIZER = "asan" in _os.environ.get("LD_PRELOAD", "")
needs_address_space_limit = None
try:
    import pytest as _pytest

    needs_address_space_limit = _pytest.mark.skipif(
        UNDER_SANITIZER, reason="a sanitizer runtime's shadow memory cannot live under an address-space limit")
except ImportError:  # pragma: no cover
    pass
