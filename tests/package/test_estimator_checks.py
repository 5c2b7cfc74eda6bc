"""scikit-learn's conformance suite, legacy checks included, over every
estimator of the package."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from tarnbok.cluster import KMeans
from tarnbok.decomposition import PCA
from tarnbok.ensemble import RandomForestClassifier
from tarnbok.linear_model import ElasticNet, Lasso, LinearRegression, LogisticRegression, Ridge
from tarnbok.svm import SVC
from tarnbok.tree import DecisionTreeClassifier

ESTIMATORS = [
    LinearRegression(),
    Ridge(),
    Lasso(),
    ElasticNet(),
    LogisticRegression(),
    DecisionTreeClassifier(),
    # Smaller than the defaults, as scikit-learn's own runs use, to keep the
    # suite quick.
    RandomForestClassifier(n_estimators=5),
    SVC(),
    KMeans(n_init=2),
    PCA(),
]


# No expected failures. scikit-learn 1.6 marks some for its own estimators of
# these names, none of which applies here: the sample_weight equivalence
# checks only run when fit takes sample_weight, and Ridge's missing n_iter_
# only matters with a max_iter parameter, which ours does not have.
@parametrize_with_checks(ESTIMATORS, legacy=True)
def test_scikit_learn_conformance(estimator, check):
    check(estimator)
