"""Private native helpers of the tarnbok package"""

from typing import overload

import numpy as np
import numpy.typing as npt

from c_tarnbok_core import (
    ClassificationBase,
    DecisionTreeClassification,
    ElasticnetRegression,
    KMeans,
    LassoRegression,
    LogisticRegression,
    RandomForestClassification,
    SVMClassification,
)

_Array = npt.NDArray[np.float64]

def predict_proba(classifier: ClassificationBase, X: npt.ArrayLike) -> _Array: ...
@overload
def iterations_run(estimator: LassoRegression) -> int: ...
@overload
def iterations_run(estimator: ElasticnetRegression) -> int: ...
@overload
def iterations_run(estimator: LogisticRegression) -> int: ...
@overload
def iterations_run(estimator: KMeans) -> int: ...
def one_vs_one_votes(decisions: npt.ArrayLike, n_classes: int) -> tuple[_Array, _Array]: ...
def couple_pairwise_probabilities(pairwise: npt.ArrayLike, n_classes: int) -> _Array: ...
def smo_sweeps(model: SVMClassification) -> int: ...
@overload
def seed_estimator(estimator: KMeans, seed: int) -> None: ...
@overload
def seed_estimator(estimator: DecisionTreeClassification, seed: int) -> None: ...
@overload
def seed_estimator(estimator: RandomForestClassification, seed: int) -> None: ...
@overload
def set_growth_rules(
    estimator: DecisionTreeClassification,
    pure_nodes_are_leaves: bool,
    weighted_impurity_decrease: bool,
) -> None: ...
@overload
def set_growth_rules(
    estimator: RandomForestClassification,
    pure_nodes_are_leaves: bool,
    weighted_impurity_decrease: bool,
) -> None: ...
