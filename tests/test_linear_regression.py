import numpy as np
import pytest

import c_tarnbok_core as c

MODES = [c.LU, c.QR, c.SVD]


def fit(mode, X, y):
    model = c.LinearRegression(mode)
    model.fit(np.asarray(X, dtype=float), np.asarray(y, dtype=float))
    return model


@pytest.mark.parametrize("mode", MODES)
def test_line_through_origin(mode):
    model = fit(mode, [[1], [2], [3]], [2, 4, 6])
    np.testing.assert_allclose(model.get_weights(), [2.0], atol=1e-12)
    assert model.get_bias() == pytest.approx(0.0, abs=1e-12)
    np.testing.assert_allclose(model.predict(np.array([[4.0]])), [8.0], atol=1e-12)


@pytest.mark.parametrize("X,y,weights,bias", [
    ([[2]], [4], [1.6], 0.8),                          # one sample: minimum-norm solution
    ([[1, 1], [2, 2], [3, 3]], [2, 4, 6], [1.0, 1.0], 0.0),  # duplicated column splits equally
])
def test_svd_minimum_norm(X, y, weights, bias):
    model = fit(c.SVD, X, y)
    np.testing.assert_allclose(model.get_weights(), weights, atol=1e-12)
    assert model.get_bias() == pytest.approx(bias, abs=1e-12)


@pytest.mark.parametrize("mode", MODES)
def test_matches_lstsq_on_diabetes(mode, diabetes):
    X, y = diabetes
    expected, *_ = np.linalg.lstsq(np.column_stack([X, np.ones(len(X))]), y, rcond=None)
    model = fit(mode, X, y)
    np.testing.assert_allclose(model.get_weights(), expected[:-1], rtol=1e-8, atol=1e-8)
    assert model.get_bias() == pytest.approx(expected[-1], rel=1e-10)
    np.testing.assert_allclose(model.predict(X), X @ expected[:-1] + expected[-1], rtol=1e-9)


@pytest.mark.parametrize("mode", MODES)
def test_wide_data_uses_parallel_copy_with_same_result(mode):
    # Twelve features take the parallel design-matrix copy; the answer is lstsq's.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 12))
    y = X @ np.arange(12.0) - 4.0
    model = fit(mode, X, y)
    np.testing.assert_allclose(model.get_weights(), np.arange(12.0), atol=1e-9)
    assert model.get_bias() == pytest.approx(-4.0, abs=1e-9)


def test_unfitted_model():
    model = c.LinearRegression()
    assert model.get_weights() == [] and model.get_bias() == 0.0
    with pytest.raises(ValueError) as info:
        model.predict(np.ones((2, 1)))
    assert str(info.value) == "特徴量の次元が学習済みモデルと一致しません"


@pytest.mark.parametrize("mode,X,y,exception,message", [
    (c.LU, np.ones((0, 3)), np.ones(0), ValueError, "X の次元が不正です"),
    (c.LU, np.ones((3, 0)), np.ones(3), ValueError, "X の次元が不正です"),
    # fewer samples than coefficients: the Gram matrix is singular at minor 3
    (c.LU, [[1, 2], [3, 5]], [1, 2], RuntimeError,
     "Cholesky 分解に失敗しました (LAPACKE_dpotrf returned 3)"),
    (c.QR, [[1, 2, 3], [4, 5, 7]], [1, 2], RuntimeError,
     "Q^T * Y の計算に失敗しました (LAPACKE_dormqr returned -"),
    # an all-zero column makes R's diagonal exactly 0 at position 1
    (c.QR, [[0, 1], [0, 2], [0, 3]], [1, 2, 3], RuntimeError,
     "上三角系の解法に失敗しました (LAPACKE_dtrtrs returned 1)"),
])
def test_fit_failures(mode, X, y, exception, message):
    with pytest.raises(exception) as info:
        fit(mode, X, y)
    assert str(info.value).startswith(message)
    assert str(info.value).endswith(")") or exception is ValueError


def test_failed_fit_keeps_previous_model():
    model = fit(c.LU, [[1], [2], [3]], [2, 4, 6])
    before = (model.get_weights(), model.get_bias())
    with pytest.raises(RuntimeError):
        model.fit(np.array([[1.0, 2.0], [3.0, 5.0]]), np.array([1.0, 2.0]))
    assert (model.get_weights(), model.get_bias()) == before
    np.testing.assert_allclose(model.predict(np.array([[4.0]])), [8.0], atol=1e-12)


def test_predict_with_other_feature_count():
    model = fit(c.QR, [[1, 0], [2, 1], [3, 5]], [1, 2, 3])
    with pytest.raises(ValueError, match="特徴量の次元が学習済みモデルと一致しません"):
        model.predict(np.ones((2, 3)))
    with pytest.raises(ValueError, match="X の次元が不正です"):
        model.predict(np.ones((0, 2)))


def test_refit_replaces_model_and_weights_exclude_bias():
    model = fit(c.QR, [[1], [2], [3]], [2, 4, 6])
    model.fit(np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [2.0, 1.0]]),
              np.array([3.0, 4.0, 6.0, 8.0]))
    assert len(model.get_weights()) == 2
    np.testing.assert_allclose(model.get_weights() + [model.get_bias()], [2.0, 3.0, 1.0],
                               atol=1e-12)


@pytest.mark.parametrize("bad", ["np.nan", "np.inf", "-np.inf"])
def test_svd_rejects_non_finite_design_without_hanging(isolated, bad):
    # An infinity reaches the SVD iteration, which never converges on it.
    result = isolated(f"""
        X = np.arange(20.0).reshape(10, 2)
        X[3, 1] = {bad}
        model = c.LinearRegression(c.SVD)
        model.fit(np.ones((4, 1)) * [[1], [2], [3], [4]], [2.0, 4.0, 6.0, 8.0])
        try:
            model.fit(X, np.arange(10.0))
        except RuntimeError as error:
            print(error)
        print(model.get_weights())
    """, timeout=30)
    assert result.returncode == 0, result.stderr
    message, weights = result.stdout.splitlines()
    assert message == "SVD に失敗しました (LAPACKE_dgesvd returned -6)"
    np.testing.assert_allclose(eval(weights), [2.0])  # the failed fit kept the model
