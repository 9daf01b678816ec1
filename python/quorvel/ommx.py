"""(to be filled)"""

__all__ = []


class OmmxMixin:
    """Sim.from_ommx."""
