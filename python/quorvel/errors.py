"""The exceptions of the package.

Every refusal of the library is raised, never returned as a number: arguments
the library refuses raise ValueError (or a family's own subclass of Error,
which is also a ValueError, carrying the library's message text); a problem
too large to hold raises MemoryError; integers that do not fit the C
argument raise OverflowError; a call on a closed handle raises ClosedError.
"""


class Error(Exception):
    """Base of the exceptions that carry a message of the library."""


class ClosedError(Error, ValueError):
    """A call on a handle after close(); the library is never reached."""


class PlanarError(Error, ValueError):
    """qv_planar_cut or qv_toroidal_bound refused; the text is qv_planar_error's."""


class EbmError(Error, ValueError):
    """A Boltzmann-machine call refused; the text is qv_ebm_error's."""


class OmmxError(Error, ValueError):
    """qv_ommx_read refused the bytes; the text is qv_ommx_error's."""


class ModelError(Error, ValueError):
    """A model call refused; the text is qv_model_error's."""


class HuboError(Error, ValueError):
    """A Hubo call refused; the text is qv_hubo_error's."""


class StaleError(Error, RuntimeError):
    """A result read after the library replaced what it describes (a later
    collect, certify, solve or compile), or after unpickling, when the answer
    needs the library's own data."""
