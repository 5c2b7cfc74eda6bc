"""scikit-learn's conformance suite, legacy checks included, over every
estimator of the package."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from tarnbok.cluster import KMeans
from tarnbok.decomposition import PCA
from tarnbok.linear_model import ElasticNet, Lasso, LinearRegression, LogisticRegression, Ridge

ESTIMATORS = [
    LinearRegression(),
    Ridge(),
    Lasso(),
    ElasticNet(),
    LogisticRegression(),
    KMeans(n_init=2),
    PCA(),
]

# No expected failures: scikit-learn 1.6 marks none for the checks these
# estimators run (its own Ridge expects check_non_transformer_estimators_n_iter
# to fail, a check ours passes by having no max_iter).
@parametrize_with_checks(ESTIMATORS, legacy=True)
def test_scikit_learn_conformance(estimator, check):
    check(estimator)
