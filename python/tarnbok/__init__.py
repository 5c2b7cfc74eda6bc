"""Tarnbok: fast, exact machine learning with scikit-learn's interface."""

from ._config import config_context, get_config, set_config
from ._threads import thread_limit

__version__ = "0.1.0"

__all__ = ["config_context", "get_config", "set_config", "thread_limit"]
