"""Decision trees: scikit-learn's estimators with a native fit."""

from tarnbok.tree._classes import DecisionTreeClassifier

# The core's tree settings, shared with tarnbok.ensemble and tarnbok.dask.
from tarnbok.tree._settings import (  # noqa: F401
    _UNLIMITED,
    _check_honoured,
    _core_tree_settings,
    _grow_as_scikit_learn,
    _reject,
)

__all__ = ["DecisionTreeClassifier"]
