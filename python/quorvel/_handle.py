"""Ownership of one library handle.

A Handle holds the pointer, frees it once (close(), the with-block's end, or
collection) and holds a lock around every call, so that two threads on one
handle take turns while two handles run at once (ctypes releases the GIL for
the length of each foreign call). After close() every call raises
ClosedError without reaching the library.
"""
import threading

from .errors import ClosedError


class Handle:
    """Base of the classes that own a library handle."""

    _kind = "handle"

    def __init__(self, ptr, free):
        if not ptr:
            raise ValueError(f"no {self._kind}")
        self._ptr = ptr
        self._free_fn = free
        self._lock = threading.RLock()

    def _live(self):
        """The pointer; the caller holds self._lock. Raises after close()."""
        ptr = self._ptr
        if ptr is None:
            raise ClosedError(f"this {self._kind} is closed")
        return ptr

    @property
    def closed(self):
        """True after close()."""
        return self._ptr is None

    def close(self):
        """Frees the handle; later calls raise ClosedError. A second close does nothing."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            ptr, self._ptr = getattr(self, "_ptr", None), None
            if ptr is not None:
                self._free_fn(ptr)

    def __enter__(self):
        with self._lock:
            self._live()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        ptr = getattr(self, "_ptr", None)
        if ptr is not None:
            self._ptr = None
            try:
                self._free_fn(ptr)
            except Exception:  # interpreter shutdown: the library may be gone
                pass
