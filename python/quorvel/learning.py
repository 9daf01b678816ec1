"""Boltzmann machines over ±1 units: restricted (rbm) and deep (dbm)
machines, the bars-and-stripes data set, the exact log-likelihood of data
rows and training by contrastive divergence.

A Sim read as a machine has its visible units first (spins 0..cols-1 for
data of cols columns) and the hidden units after them. Data is a (rows, cols)
array of +1 and -1 (any integer dtype), checked before the library is
reached. The library's refusals raise EbmError carrying its text; a machine
too large to hold raises MemoryError.
"""
import ctypes
import math

import numpy as np

from . import _check, capi
from .errors import EbmError

__all__ = ["bars_and_stripes"]


def _ebm_text():
    """This thread's EBM error text, which the call just made left."""
    return _check.text(capi.qv_ebm_error)


def bars_and_stripes(side):
    """Every bars-and-stripes picture of side x side cells, one per row of a
    (2^(side+1) - 2, side*side) int8 array: cell (r, c) at r*side + c, whole
    picture rows or whole columns at +1, every other cell -1, each picture
    once. Raises EbmError unless 1 <= side <= 8."""
    side = _check.u32(side, "side")
    count = capi.qv_ebm_bars_and_stripes(side, None, 0)
    if count == 0:
        raise EbmError(_ebm_text())
    out = np.empty((count, side * side), dtype=np.int8)
    got = capi.qv_ebm_bars_and_stripes(side, _check.as_ptr(out, ctypes.c_int8), out.size)
    if got != count:
        raise EbmError(_ebm_text())
    return out


def _data(data, n):
    """C-contiguous int8 copy of a (rows, cols) ±1 array with 1 <= cols <= n."""
    a = np.asarray(data)
    if a.ndim != 2:
        raise ValueError(f"data must be a (rows, cols) array, got shape {a.shape}")
    rows, cols = a.shape
    if rows == 0 or cols == 0:
        raise ValueError(f"data of shape {a.shape}: a dataset needs at least one row and one column")
    _check.u32(rows, "rows")
    if cols > n:
        raise ValueError(f"data has {cols} columns, and the machine has {n} spins")
    return _check.pm1(a, "data")


class LearningMixin:
    """Boltzmann-machine constructors, scoring and training on a Sim."""

    @classmethod
    def rbm(cls, visible, hidden, *, beta=1.0, seed=0):
        """Restricted machine: visible units 0..visible-1, hidden units after
        them, a zero coupling between every visible and every hidden unit, all
        fields 0 (hidden may be 0). Raises EbmError for visible = 0 and
        MemoryError when the machine cannot be held."""
        visible, hidden = _check.u32(visible, "visible"), _check.u32(hidden, "hidden")
        b, sd = _check.beta(beta), _check.u64(seed, "seed")
        ptr = capi.qv_ebm_rbm(visible, hidden, b, sd)
        if not ptr:
            text = _ebm_text()
            raise EbmError(text) if visible == 0 else MemoryError(text)
        return cls._adopt(ptr, b, sd)

    @classmethod
    def dbm(cls, visible, layers, *, beta=1.0, seed=0):
        """Deep machine: visible units, then one block of units per entry of
        layers (their sizes, in order), zero couplings between every unit of
        one block and every unit of the next only, all fields 0. A layer of
        size 0 cuts off the layers after it. Raises EbmError for visible = 0
        or no layers, MemoryError when the machine cannot be held."""
        visible = _check.u32(visible, "visible")
        sizes = [_check.u32(L, f"layers[{k}]") for k, L in enumerate(layers)]
        nlayers = _check.u32(len(sizes), "len(layers)")
        b, sd = _check.beta(beta), _check.u64(seed, "seed")
        arr = (ctypes.c_uint32 * nlayers)(*sizes) if sizes else None
        ptr = capi.qv_ebm_dbm(visible, arr, nlayers, b, sd)
        if not ptr:
            text = _ebm_text()
            raise EbmError(text) if visible == 0 or not sizes else MemoryError(text)
        return cls._adopt(ptr, b, sd)

    def log_likelihood(self, data):
        """Exact average log-likelihood of the data rows as visible units
        0..cols-1, the hidden units summed out by enumerating every state at
        beta 1 (the Sim's beta is not used). -inf when a row's probability
        underflows; NaN, computed and not a refusal, when weights so large
        that the energies overflow (a training at a huge rate) leave no
        value. Raises ValueError for data that is not a (rows, cols)
        ±1 array with 1 <= cols <= n, and EbmError for a Sim of more than 22
        spins (the likelihood is exact or refused)."""
        with self._lock:
            p = self._live()
            d = _data(data, capi.qv_len(p))
            rows, cols = d.shape
            v = capi.qv_ebm_log_likelihood(p, rows, _check.as_ptr(d, ctypes.c_int8), cols)
            if math.isnan(v):
                text = _ebm_text()
                if text:  # a refusal; without a text, the NaN is the computed value
                    raise EbmError(text)
        return v

    def train(self, data, epochs=0, free_sweeps=0, clamped_sweeps=0, rate=0.0, batch=0, seed=0):
        """Fits the couplings and fields to the data rows by contrastive
        divergence at beta 1 (the Sim's beta is not used), in minibatches of
        batch rows, the rate falling linearly to a tenth over the epochs.
        Zeros give the defaults: 300 epochs, 5 free and 5 clamped sweeps,
        rate 0.05, batch 8; any other rate is used as given.

        Replaces the couplings (Samples taken before then refuse their energies)
        and empties the ground energy, certificate, GPU layout and the kept
        search, bound and population-annealing results; keeps the spins,
        beta, seed, sweep count, ledger, samples and AIS estimate, which
        describe the weights before training. Raises ValueError for data that
        is not a (rows, cols) ±1 array with 1 <= cols <= n, and EbmError,
        with the Sim unchanged, for a rate that is not finite or a weight that
        overflows.
        """
        epochs, batch = _check.u32(epochs, "epochs"), _check.u32(batch, "batch")
        free_sweeps = _check.u32(free_sweeps, "free_sweeps")
        clamped_sweeps = _check.u32(clamped_sweeps, "clamped_sweeps")
        rate, seed = _check.real(rate, "rate"), _check.u64(seed, "seed")
        with self._lock:
            p = self._live()
            d = _data(data, capi.qv_len(p))
            rows, cols = d.shape
            if not capi.qv_ebm_train(p, rows, _check.as_ptr(d, ctypes.c_int8), cols, epochs,
                                     free_sweeps, clamped_sweeps, rate, batch, seed):
                raise EbmError(_ebm_text())
            self._graph_gen += 1
            self._problem = None  # the couplings are no longer the problem's
