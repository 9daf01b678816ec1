"""(to be filled)"""

__all__ = []


class LnzMixin:
    """Methods of this family on a Sim."""
