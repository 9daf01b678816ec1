"""The GPU layout of a Sim, the compute shader's text and the price table.

The library drives no GPU: it hands a host the problem in a padded,
fixed-width layout (every row k slots wide) and the WGSL text of a shader
that updates one colour class per dispatch. Both are copied out here, so the
arrays stay valid after the Sim is closed or retrained. The price table gives
the energy in joules of one operation on each machine the library knows.
"""
import ctypes
import functools
from typing import List, NamedTuple, Optional

import numpy as np

from . import _check, capi

__all__ = ["GpuLayout", "Price", "shader", "prices"]


class GpuLayout(NamedTuple):
    """A Sim's problem in the padded layout a compute shader indexes.

    nbr: (n, k) uint32, row i holding i's neighbours then i itself in the
    padding slots; w: (n, k) float32 couplings, 0 in padding (so a local
    field is h[i] + sum(w[i] * s[nbr[i]])); h: (n,) float32 fields;
    classes: the colour classes, each an ascending uint32 array of vertices
    no two of which are neighbours. k is the largest degree, at least 1.
    Couplings and fields are rounded to the nearest float32.
    """
    nbr: np.ndarray
    w: np.ndarray
    h: np.ndarray
    classes: List[np.ndarray]


class Price(NamedTuple):
    """One row of the price table: joules per spin update (e_sample), per
    read of a state (e_read) and per write (e_write), and the reflash-rate
    cap in Hz; None where the source states no figure (unstated, not zero)."""
    name: str
    source: str
    e_sample: Optional[float]
    e_read: Optional[float]
    e_write: Optional[float]
    reflash_hz_cap: Optional[float]


def _copy(ptr, count, dtype, what):
    """A numpy copy of count entries at a library pointer (never a view)."""
    if count and not ptr:
        raise MemoryError(f"the GPU layout's {what} cannot be held")
    return _check.copy_at(ptr, count, dtype)


class GpuMixin:
    """Methods of this family on a Sim."""

    def gpu_layout(self) -> GpuLayout:
        """The Sim's problem as a GpuLayout (copies; the library builds the
        layout on first use and keeps it). Raises MemoryError when the layout
        cannot be held or n*k passes 32-bit indexing."""
        with self._lock:
            p = self._live()
            n = capi.qv_len(p)
            k = capi.qv_gpu_k(p)
            if k == 0:
                raise MemoryError(f"the GPU layout of {n} spins cannot be held or passes 32-bit indexing")
            nbr = _copy(capi.qv_gpu_nbr(p), n * k, np.uint32, "neighbour table").reshape(n, k)
            w = _copy(capi.qv_gpu_w(p), n * k, np.float32, "weights").reshape(n, k)
            h = _copy(capi.qv_gpu_h(p), n, np.float32, "fields")
            classes = []
            for c in range(capi.qv_gpu_classes(p)):
                length = capi.qv_gpu_class_len(p, c)
                classes.append(_copy(capi.qv_gpu_class_ptr(p, c), length, np.uint32, f"class {c}"))
            return GpuLayout(nbr, w, h, classes)


@functools.lru_cache(maxsize=None)
def shader() -> str:
    """The WGSL compute shader (entry point `sweep`, workgroup size 64) that
    runs one heat-bath update of one colour class per dispatch over the
    buffers of a GpuLayout: bindings 0 params (n, k, class length, step;
    beta), 1 nbr, 2 w, 3 h, 4 cls (the class's vertices), 5 spin (i32 +-1,
    updated in place), 6 dbg (the local field of each updated node)."""
    length = capi.qv_shader_len()
    return ctypes.string_at(capi.qv_shader(), length).decode("utf-8")


def prices() -> List[Price]:
    """The library's price table, one Price per row in the library's order
    (sim.joules_q7 prices a Sim's ledger with the Q7 row)."""
    rows = []
    for r in range(capi.qv_prices_count()):
        rows.append(Price(name=_check.text(capi.qv_prices_name, r),
                          source=_check.text(capi.qv_prices_source, r),
                          e_sample=_check.unknown_none(capi.qv_prices_e_sample(r)),
                          e_read=_check.unknown_none(capi.qv_prices_e_read(r)),
                          e_write=_check.unknown_none(capi.qv_prices_e_write(r)),
                          reflash_hz_cap=_check.unknown_none(capi.qv_prices_reflash_hz_cap(r))))
    return rows
