"""Support vector machines: scikit-learn's ``SVC`` with native dense fits."""

from ._classes import SVC

__all__ = ["SVC"]
