"""quorvel: numerical library for problems over ±1 spins, from Python.

    import numpy as np
    import quorvel as qv

    p = qv.Ising(h=[1, 1, -2], J=[[0, -1, 2], [-1, 0, 2], [2, 2, 0]])
    with p.sim(beta=1.0, seed=7) as sim:
        draws = sim.collect(100_000)
        print(draws.certificate.tv)

Energies follow E(s) = -sum_i h_i s_i - sum_{i<j} J_ij s_i s_j. The package
calls libquorvel only through its C interface (quorvel.capi, one binding per
export); refusals raise exceptions (see quorvel.errors).
"""
from . import capi
from .errors import (ClosedError, EbmError, Error, HuboError, ModelError, OmmxError, PlanarError,
                     StaleError)
from .problem import Ising
from .samples import Certificate, Estimate, Samples
from .sim import Sim, hardware_threads, onsager
from . import bounds, gpu, hardware, hubo, learning, lnz, model, search
from .bounds import *  # noqa: F401,F403
from .gpu import *  # noqa: F401,F403
from .hardware import *  # noqa: F401,F403
from .hubo import *  # noqa: F401,F403
from .learning import *  # noqa: F401,F403
from .lnz import *  # noqa: F401,F403
from .model import *  # noqa: F401,F403
from .search import *  # noqa: F401,F403

__version__ = "0.1.0"

__all__ = [
    "capi", "Ising", "Sim", "Samples", "Estimate", "Certificate",
    "hardware_threads", "onsager",
    "Error", "ClosedError", "StaleError", "PlanarError", "EbmError", "OmmxError", "ModelError",
    "HuboError",
]
for _family in (bounds, gpu, hardware, hubo, learning, lnz, model, search):
    __all__ += _family.__all__
del _family
