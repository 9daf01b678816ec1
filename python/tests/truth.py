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
