"""Planted instances as plain problems, shared by the example scripts.

A planted instance made by the library fixes its couplings and its chain's
random stream by one seed. Read back as an Ising, the same instance can be
sampled or searched with any seed, and sent to another process as data.
"""
import numpy as np

import quorvel as qv


def planted_ising(L, loops, seed):
    """The planted frustrated-loop instance (L, loops, seed) as an Ising and
    its ground energy, read from the library's instance (its couplings are
    small integers, held exactly in the layout's float32)."""
    with qv.Sim.planted_frustrated(L, loops, seed=seed) as sim:
        layout = sim.gpu_layout()
        ground = sim.ground_energy
    n, k = layout.nbr.shape
    rows = np.repeat(np.arange(n), k).reshape(n, k)
    upper = layout.nbr > rows  # each pair once; padding points at its own row
    problem = qv.Ising(layout.h.astype(np.float64),
                       (rows[upper], layout.nbr[upper].astype(np.int64),
                        layout.w[upper].astype(np.float64)))
    return problem, ground
