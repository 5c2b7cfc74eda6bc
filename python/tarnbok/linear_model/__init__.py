"""Linear models: least squares, ridge, lasso, elastic net and logistic
regression, scikit-learn's estimators with native fits where the native
model is scikit-learn's."""

from tarnbok.linear_model._base import LinearRegression
from tarnbok.linear_model._coordinate_descent import ElasticNet, Lasso
from tarnbok.linear_model._logistic import LogisticRegression
from tarnbok.linear_model._ridge import Ridge

__all__ = ["ElasticNet", "Lasso", "LinearRegression", "LogisticRegression", "Ridge"]
