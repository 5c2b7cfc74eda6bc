"""Serving in row blocks: predictions, probabilities, scores and projections
of a large query are answered block by block straight from the caller's
array. Every answer must be bit for bit the one a query of a few rows gives
(the single-call path, which reads the whole query at once), whatever the
memory order of X, the block boundaries and the thread counts."""

import numpy as np
import pytest

import c_tarnbok_core as c
from catalogue import ESTIMATORS, fit, make_data, takes_flat_list

SERVING_METHODS = ("predict", "predict_proba", "predict_score", "transform")

# 50 features: blocks of 128 rows (64 with the 100 random features), so
# these queries span several blocks. 4 * 128 + 1 rows leaves a single row
# over, which the last block must not be served alone; 4 * 128 + 37 leaves a
# remainder that is no multiple of the BLAS kernels' row groups.
FEATURES = 50
QUERY_ROWS = (4 * 128 + 1, 4 * 128 + 37)
# Pieces answered on the single-call path: below one block, starting on
# multiples of 8 rows like the blocks do.
PIECE_ROWS = 40


def serving_methods(model):
    for name in SERVING_METHODS:
        method = getattr(model, name, None)
        if method is not None and not (name == "predict_proba" and takes_flat_list(method)):
            yield name, method


def piecewise(method, X):
    return np.concatenate([np.asarray(method(np.asfortranarray(X[start:start + PIECE_ROWS])))
                           for start in range(0, len(X), PIECE_ROWS)])


def layouts(X):
    """The same logical query in the memory orders users hand over."""
    doubled = np.repeat(X, 2, axis=0)
    return {
        "C": np.ascontiguousarray(X),
        "F": np.asfortranarray(X),
        "row_step": doubled[::2],
        "reversed": np.ascontiguousarray(X[::-1])[::-1],
        "column_slice": np.hstack([X, X])[:, :FEATURES],
    }


@pytest.fixture(scope="module")
def query():
    rng = np.random.default_rng(7)
    return rng.normal(size=(max(QUERY_ROWS), FEATURES))


@pytest.mark.parametrize("key", sorted(ESTIMATORS))
def test_block_answers_equal_single_call_answers(key, query):
    entry = ESTIMATORS[key]
    model = eval(entry.make, {"c": c})
    X, y = make_data(entry.task, n=200, m=FEATURES)
    fit(model, entry.task, X, y)
    for rows in QUERY_ROWS:
        Xq = query[:rows]
        for name, method in serving_methods(model):
            reference = piecewise(method, Xq)
            for layout, view in layouts(Xq).items():
                answer = np.asarray(method(view))
                assert answer.shape == reference.shape, (name, layout)
                assert np.array_equal(answer, reference, equal_nan=True), (name, layout, rows)


def test_block_answers_are_fresh_arrays(query):
    model = c.PCA(3)
    model.fit(query)
    first, second = model.transform(query), model.transform(query)
    assert first.flags.c_contiguous and first.flags.writeable
    first[:] = 0.0
    assert not np.array_equal(first, second)


def test_block_errors_are_the_single_call_errors(query):
    # The first block is answered before any other, so a rejected query
    # fails with the estimator's own message and nothing else.
    model = c.RidgeRegression(1.0)
    model.fit(query[:100], query[:100, 0])
    with pytest.raises(ValueError, match="Feature dimension does not match the trained model"):
        model.predict(query[:, :10])
    with pytest.raises(RuntimeError, match="not fitted"):
        c.PCA(2).transform(query)


def test_answers_do_not_depend_on_openblas_threads(query):
    # Every block is small enough for OpenBLAS to run its products on the
    # calling thread; its own threads would split a product's rows at points
    # that change how the rows beside the split are rounded.
    threadpoolctl = pytest.importorskip("threadpoolctl")
    X, y = query[:100], (query[:100, 0] > 0).astype(float)
    models = [c.RidgeRegression(1.0), c.LinearRegression(c.QR),
              c.LogisticRegression(c.LBFGS, 1.0, 1e-6, 50), c.SVMClassification(1.0, 1e-3, 5, "linear")]
    for model in models:
        model.fit(X, y if not isinstance(model, c.SVMClassification) else 2 * y - 1)
    pca = c.PCA(4)
    pca.fit(X)
    Xq = query[:2001] if len(query) >= 2001 else np.resize(query, (2001, FEATURES))

    def answers():
        return [models[0].predict(Xq), models[1].predict(Xq), models[2].predict_proba(Xq),
                models[3].predict_score(Xq), pca.transform(Xq)]

    reference = answers()
    for threads in (1, 3):
        with threadpoolctl.threadpool_limits(threads, user_api="blas"):
            for answer, expected in zip(answers(), reference):
                assert np.array_equal(answer, expected)
