"""Tarnbok: fast, exact machine learning with scikit-learn's interface."""

from ._threads import thread_limit

__version__ = "0.1.0"
