"""Native or fallback: the one place where a fit decides which code runs.

Every estimator of the package is a subclass of its scikit-learn
counterpart, so it has scikit-learn's parameters, defaults, validation,
error messages, methods and fitted attributes. A class states what its
native fit supports (parameter values and kinds of input); each ``fit``
asks once. When the answer is yes, native code computes the model and sets
scikit-learn's fitted attributes; otherwise scikit-learn's own ``fit`` runs
on the same object, so the estimator is then scikit-learn's model in every
respect. Either way one record goes to the ``"tarnbok"`` logger, and the
reason of a fallback stays readable as ``fallback_reason_``.
"""

import logging
import numbers

import numpy as np
import scipy.sparse as sp

from tarnbok._config import get_config

logger = logging.getLogger("tarnbok")

_SCALARS: tuple = (str, bool, numbers.Number, type(None), np.bool_)


def _value_allowed(value, allowed):
    if callable(allowed):
        return bool(allowed(value))
    # Arrays, callables and other objects are never among the listed values.
    return isinstance(value, _SCALARS) and value in allowed


class NativeDispatchMixin:
    """Chooses, once per fit, between the native fit and scikit-learn's.

    Subclasses put this mixin before their scikit-learn base and state:

    - ``_native_parameters``: parameter name → the values the native fit
      takes (a container of scalars, or a predicate on the value);
    - ``_native_inputs``: the kinds of input the native fit takes among
      ``"sample_weight"``, ``"sparse"`` and ``"multi_output"``;
    - optionally ``_native_data_unsupported(X, y, sample_weight)`` for what
      depends on the data (missing values, the number of classes);
    - ``_fit_native(...)``, and ``_predict_native`` style methods that the
      class calls when :meth:`_is_native` says the model is its own.
    """

    _native_parameters: dict = {}
    _native_inputs: frozenset = frozenset()

    def _native_unsupported(self, X, y=None, sample_weight=None):
        """Why the native fit cannot take this call, or None when it can."""
        for name, allowed in self._native_parameters.items():
            value = getattr(self, name)
            if not _value_allowed(value, allowed):
                return f"{name}={_shown(value)}"
        if sample_weight is not None and "sample_weight" not in self._native_inputs:
            return "sample_weight"
        if "sparse" not in self._native_inputs and (sp.issparse(X) or is_sparse_frame(X)):
            return "sparse X"
        if y is not None and "multi_output" not in self._native_inputs and _is_two_dimensional(y):
            return "2-D y"
        return self._native_data_unsupported(X, y, sample_weight)

    def _native_data_unsupported(self, X, y, sample_weight):
        return None

    def _dispatch(self, native, fallback, X, y=None, sample_weight=None):
        """Runs ``native()`` or ``fallback()`` for this fit, logs which, and
        records the reason of a fallback in ``fallback_reason_``.

        Parameters
        ----------
        native, fallback : callable
            Zero-argument callables: the native fit and scikit-learn's.
        X, y, sample_weight
            The fit's arguments as the caller passed them.

        Returns
        -------
        Whatever the chosen callable returns.
        """
        name = type(self).__name__
        reason = self._native_unsupported(X, y, sample_weight)
        if reason is None:
            logger.info("%s.fit: native", name)
            result = native()
        else:
            if not get_config()["fallback"]:
                raise ValueError(
                    f"{name}.fit has no native path for {reason}, and scikit-learn's "
                    "fallback is disabled (tarnbok.set_config(fallback=False))."
                )
            logger.info("%s.fit: scikit-learn fallback (%s)", name, reason)
            result = fallback()
        self.fallback_reason_ = reason
        return result

    def _is_native(self):
        """Whether the fitted model is the native fit's (otherwise it is
        scikit-learn's, or the estimator is not fitted)."""
        return "fallback_reason_" in self.__dict__ and self.fallback_reason_ is None


def is_sparse_frame(X):
    """Whether X is a DataFrame of sparse columns, which scikit-learn's
    validation turns into a sparse matrix."""
    dtypes = getattr(X, "dtypes", None)
    if dtypes is None or not hasattr(dtypes, "__iter__"):
        return False
    return any(type(dtype).__name__ == "SparseDtype" for dtype in dtypes)


def keeps_float32(X):
    """Whether scikit-learn's validation would keep X in float32 (its fit
    then computes in float32, where a native fit computes in float64)."""
    dtypes = getattr(X, "dtypes", None)
    if dtypes is not None and not hasattr(X, "dtype"):
        return len(dtypes) > 0 and all(dtype == np.float32 for dtype in dtypes)
    return getattr(X, "dtype", None) == np.float32


def _shown(value):
    """A parameter value as a fallback reason shows it: arrays and callables
    by their kind, so reasons group across fits."""
    if isinstance(value, _SCALARS):
        return repr(value)
    if callable(value):
        return "<callable>"
    if hasattr(value, "__array__") or isinstance(value, (list, tuple)):
        return "<array>"
    return f"<{type(value).__name__}>"


def _is_two_dimensional(y):
    shape = getattr(y, "shape", None)
    if shape is None:
        # Lists, and array-likes that only offer __array__.
        shape = np.asarray(y).shape
    return len(shape) == 2
