"""(to be filled)"""

__all__ = []


class GpuMixin:
    """Methods of this family on a Sim."""
