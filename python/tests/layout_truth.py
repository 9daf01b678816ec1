"""Graph facts recomputed in numpy from a Sim's padded GPU layout: its edges,
adjacency, local fields and energies, for the hardware and GPU tests."""
import numpy as np


def real_slots(layout):
    """(n, k) bool: the slots that hold a neighbour (padding points at its own row)."""
    n = layout.nbr.shape[0]
    return layout.nbr != np.arange(n, dtype=np.uint32)[:, None]


def layout_edges(layout):
    """(rows, cols, weights) of the layout's couplings, rows < cols, sorted, each pair once."""
    n, k = layout.nbr.shape
    mask = real_slots(layout)
    rows = np.repeat(np.arange(n), k).reshape(n, k)[mask]
    cols = layout.nbr[mask].astype(np.int64)
    w = layout.w[mask].astype(np.float64)
    keep = rows < cols
    rows, cols, w = rows[keep], cols[keep], w[keep]
    order = np.lexsort((cols, rows))
    return rows[order], cols[order], w[order]


def edge_set(rows, cols):
    return {(min(int(a), int(b)), max(int(a), int(b))) for a, b in zip(rows, cols)}


def adjacency(layout):
    """One Python set of neighbours per node."""
    mask = real_slots(layout)
    return [set(row[m].tolist()) for row, m in zip(layout.nbr, mask)]


def degrees(layout):
    return real_slots(layout).sum(axis=1)


def layout_fields(layout, spins):
    """h_i + sum_j J_ij s_j for every i, in float64 over the float32 entries."""
    s = np.asarray(spins, dtype=np.float64)
    return layout.h.astype(np.float64) + (layout.w.astype(np.float64) * s[layout.nbr]).sum(axis=1)


def layout_energy(layout, spins):
    """E(s) = -sum h s - sum_{i<j} J s s, every coupling seen from both rows once."""
    s = np.asarray(spins, dtype=np.float64)
    pair = (layout.w.astype(np.float64) * s[layout.nbr]).sum(axis=1)
    return float(-(layout.h.astype(np.float64) @ s) - 0.5 * (pair @ s))
