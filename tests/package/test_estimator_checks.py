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
    RandomForestClassifier(n_estimators=10),
    SVC(),
    SVC(kernel="linear", probability=True, random_state=0),
    KMeans(n_init=2),
    KMeans(init="random", n_init=2, random_state=0),
    PCA(),
]


def expected_failed_checks(estimator):
    # As for scikit-learn's own SVC: a weight of 2 is a doubled C for that
    # sample, not a duplicated sample.
    if isinstance(estimator, SVC):
        failures = {
            "check_sample_weight_equivalence_on_dense_data": "sample_weight scales C per sample",
            "check_sample_weight_equivalence_on_sparse_data": "sample_weight scales C per sample",
        }
        if estimator.probability:
            # The model is libsvm's, and scikit-learn's own SVC with these
            # parameters fails it too: Platt's argmax is not the vote on one
            # sample.
            failures["check_classifiers_train"] = "predict_proba's argmax is not the vote"
        return failures
    # As scikit-learn marks its own forest: a bootstrap of weighted samples
    # is not one of repeated samples.
    if isinstance(estimator, RandomForestClassifier):
        reason = "sample_weight is not equivalent to removing/repeating samples"
        return {
            "check_sample_weight_equivalence_on_dense_data": reason,
            "check_sample_weight_equivalence_on_sparse_data": reason,
        }
    # As scikit-learn marks its own KMeans: the weighted k-means++ and random
    # seedings draw other centres than the repeated samples would.
    if isinstance(estimator, KMeans):
        reason = "sample_weight is not equivalent to removing/repeating samples"
        return {
            "check_sample_weight_equivalence_on_dense_data": reason,
            "check_sample_weight_equivalence_on_sparse_data": reason,
        }
    # As scikit-learn marks its own Ridge: the closed-form fit has no
    # iterations, so n_iter_ is None although Ridge takes max_iter.
    if isinstance(estimator, Ridge):
        return {"check_non_transformer_estimators_n_iter": "n_iter_ is None for the closed-form fit"}
    return {}


# Apart from those above, no expected failures. scikit-learn 1.6 marks
# some others for its own estimators of these names, none of which applies
# here: the sample_weight equivalence checks only run when fit takes
# sample_weight.
@parametrize_with_checks(ESTIMATORS, legacy=True, expected_failed_checks=expected_failed_checks)
def test_scikit_learn_conformance(estimator, check):
    check(estimator)
