"""Argument checks done before the library is reached.

ctypes converts a Python int to c_uint32 by wrapping it and a float to an int
argument not at all; these helpers refuse instead: an integer outside the C
type's range raises OverflowError, a non-integer TypeError, a NaN where a real
must be a number ValueError.
"""
import ctypes
import math
import operator

import numpy as np

U32_MAX = 0xFFFFFFFF
U64_MAX = 0xFFFFFFFFFFFFFFFF
I64_MIN = -(1 << 63)
I64_MAX = (1 << 63) - 1


def _integer(value, name):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not a bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def u32(value, name="value"):
    v = _integer(value, name)
    if not 0 <= v <= U32_MAX:
        raise OverflowError(f"{name} = {v} does not fit an unsigned 32-bit integer (0..{U32_MAX})")
    return v


def u64(value, name="value"):
    v = _integer(value, name)
    if not 0 <= v <= U64_MAX:
        raise OverflowError(f"{name} = {v} does not fit an unsigned 64-bit integer (0..{U64_MAX})")
    return v


def i64(value, name="value"):
    v = _integer(value, name)
    if not I64_MIN <= v <= I64_MAX:
        raise OverflowError(f"{name} = {v} does not fit a signed 64-bit integer")
    return v


def real(value, name="value"):
    """A float; NaN and infinities pass (the library decides on them)."""
    if isinstance(value, (bool, np.bool_, str, bytes, bytearray)):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}") from None


def not_nan(value, name="value"):
    v = real(value, name)
    if math.isnan(v):
        raise ValueError(f"{name} is NaN")
    return v


def finite(value, name="value"):
    v = real(value, name)
    if not math.isfinite(v):
        raise ValueError(f"{name} = {v} is not finite")
    return v


def beta(value, name="beta"):
    """A Sim's beta: the library stores it unchecked, the package refuses NaN."""
    return not_nan(value, name)


def index(i, n, what="spin"):
    """IndexError unless i (already a checked integer) is below n."""
    if i >= n:
        raise IndexError(f"{what} {i} is outside 0..{n - 1}")


def spins(values, n, name="spins"):
    """A C-contiguous int8 copy of a ±1 array of exactly n entries.

    Any integer (or bool-free real) dtype is accepted when every value is +1
    or -1; anything else raises ValueError before a byte is converted.
    """
    a = np.asarray(values)
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {a.shape}")
    if a.shape[0] != n:
        raise ValueError(f"{name} has length {a.shape[0]}, the problem has {n} spins")
    return pm1(a, name)


def pm1(a, name="spins"):
    """int8 C-contiguous copy of array a after checking every value is ±1."""
    a = np.asarray(a)
    if a.dtype == np.int8:
        out = np.ascontiguousarray(a)
    else:
        if a.dtype.kind not in "iuf" or a.dtype == np.bool_:
            raise ValueError(f"{name} must hold integers +1 and -1, got dtype {a.dtype}")
        out = None
    check = a if out is None else out
    if check.size and not np.all((check == 1) | (check == -1)):
        bad = check[(check != 1) & (check != -1)].flat[0]
        raise ValueError(f"{name} must hold only +1 and -1, found {bad!r}")
    if out is None:
        out = np.ascontiguousarray(a, dtype=np.int8)
    return out


def unknown_none(x):
    """None where the library's NaN means "unknown" (not a refusal), else x."""
    return None if math.isnan(x) else x


def copy_at(ptr, count, dtype=np.int8):
    """A numpy copy of count entries at a library pointer, never a view (the
    storage behind it may change or be freed); for count 0 an empty array,
    without reading the pointer."""
    if count == 0:
        return np.empty(0, dtype=dtype)
    size = count * np.dtype(dtype).itemsize
    return np.frombuffer(ctypes.string_at(ptr, size), dtype=dtype).copy()


def as_ptr(array, ctype):
    """A ctypes pointer to the array's data (the array must stay alive)."""
    return array.ctypes.data_as(ctypes.POINTER(ctype))


def byte_buffer(raw):
    """A ctypes uint8 copy of bytes raw to pass as (pointer, len(raw)); one
    zero byte for empty raw, so the pointer is never null."""
    return (ctypes.c_uint8 * max(len(raw), 1)).from_buffer_copy(raw.ljust(1, b"\0"))


def data(fn, *args):
    """The whole byte string of a copy-out export fn(*args, dst, cap)."""
    n = fn(*args, None, 0)
    if n == 0:
        return b""
    if n > U32_MAX:
        raise MemoryError(f"{n} bytes do not fit one copy-out call")
    buf = (ctypes.c_uint8 * n)()
    got = fn(*args, buf, n)
    return bytes(buf[:got])


def text(fn, *args):
    """The whole text of a copy-out export fn(*args, dst, cap)."""
    return data(fn, *args).decode("utf-8", errors="replace")
