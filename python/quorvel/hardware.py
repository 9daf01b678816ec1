"""(to be filled)"""

__all__ = []


class HardwareMixin:
    """Methods of this family on a Sim."""
