"""OMMX instances into Sims (the writer is Model.to_ommx)."""
import ctypes

from . import _check, capi
from .errors import OmmxError

__all__ = []


class OmmxMixin:
    """Sim.from_ommx."""

    @classmethod
    def from_ommx(cls, data, *, beta=1.0, seed=0):
        """(Sim, offset) from serialised ommx.v1.Instance bytes over binary
        variables in [0, 1] with an objective of degree <= 2: spins in
        ascending variable id, s = 2x - 1, and g * objective(x) =
        sim energy(s) + offset, g = -1 when the instance maximises, else 1.
        So for m.to_ommx(), sim energy + offset is the compiled energy.
        Refused bytes (malformed, constraints, dependent or substituted
        variables, no variables, other kinds or bounds, a repeated or
        undeclared id, a higher degree, non-finite values) raise OmmxError
        with the library's text."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"from_ommx takes bytes, not {type(data).__name__}")
        raw = bytes(data)
        n = _check.u32(len(raw), "the length of the bytes")
        b, sd = _check.beta(beta), _check.u64(seed, "seed")
        buf = _check.byte_buffer(raw)
        offset = ctypes.c_double()
        ptr = capi.qv_ommx_read(buf, n, b, sd, ctypes.byref(offset))
        if not ptr:
            # the message is this thread's, read before any other call can replace it
            raise OmmxError(_check.text(capi.qv_ommx_error))
        return cls._adopt(ptr, b, sd), offset.value
