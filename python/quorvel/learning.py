"""(to be filled)"""

__all__ = []


class LearningMixin:
    """Methods of this family on a Sim."""
