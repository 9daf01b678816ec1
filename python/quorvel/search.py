"""(to be filled)"""

__all__ = []


class SearchMixin:
    """Methods of this family on a Sim."""
