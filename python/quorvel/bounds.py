"""(to be filled)"""

__all__ = []


class BoundsMixin:
    """Methods of this family on a Sim."""
