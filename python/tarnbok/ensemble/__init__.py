"""Tree ensembles: scikit-learn's estimators with a native fit."""

from tarnbok.ensemble._forest import RandomForestClassifier

__all__ = ["RandomForestClassifier"]
