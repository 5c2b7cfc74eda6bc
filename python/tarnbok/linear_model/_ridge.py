"""Ridge regression: scikit-learn's closed-form ("cholesky") fit, native."""

import warnings

import numpy as np
import scipy.sparse as sp
from scipy import linalg
from scipy.linalg import lapack
from sklearn.base import _fit_context
from sklearn.linear_model import Ridge as _SklearnRidge
from sklearn.utils.validation import validate_data

from tarnbok._dispatch import is_sparse_frame
from tarnbok.linear_model._base import (
    CentredProblem,
    LinearNativeMixin,
    LinearPredictionMixin,
    nonnegative_quadratic,
    set_linear_model,
    validated_problem,
    validated_weights,
)
from tarnbok.linear_model._sparse_problem import (
    SparseProblem,
    gram_within_budget,
    regularised_solution,
    validates_to_sparse,
)

# The solvers whose n_iter_ scikit-learn reports, one count per target.
_COUNTING_SOLVERS = frozenset({"lsqr", "sag", "saga"})
_ITERATIVE_SOLVERS = _COUNTING_SOLVERS | {"sparse_cg", "lbfgs"}
# Fewer iterations than this stop scikit-learn's iterative solvers visibly
# short of the optimum, which is then not the model the closed form gives.
_FEW_ITERATIONS = 50
# Below this reciprocal condition number of a ridge system the normal
# equations would lose more than about 1e-10 of relative accuracy.
_WELL_CONDITIONED = 1e-6
# scikit-learn's "svd" solver ignores singular values up to this (absolute).
_SVD_CUT_OFF = 1e-15
# The solvers that take an intercept on sparse X, and those with a native
# iterative path there.
_SPARSE_INTERCEPT_SOLVERS = frozenset({"auto", "lbfgs", "lsqr", "sag", "sparse_cg"})
_SPARSE_ITERATIVE_SOLVERS = frozenset({"sparse_cg", "lsqr"})
# The relative residual of the conjugate gradients that stand in for a
# closed form the normal equations cannot give exactly.
_EXACT_TOLERANCE = 1e-12


class Ridge(LinearPredictionMixin, LinearNativeMixin, _SklearnRidge):
    """scikit-learn's ridge regression, with a native closed-form fit.

    Minimises ``||y - X w - b||² + alpha ||w||²`` (the intercept is not
    penalised). The native fit solves the regularised normal equations by
    Cholesky, target by target: scikit-learn's closed form (its
    ``"cholesky"`` solver, what ``"auto"`` picks for dense X, and its
    ``"svd"`` solver computed another way); ``alpha=0`` gives the
    minimum-norm least squares solution, as scikit-learn's fallback for a
    singular system does.

    Sparse X (CSR or CSC) is read in place, never densified or centred:
    the solver is the one scikit-learn picks for sparse X (``solver_``
    says which), and its model is computed exactly from the normal equations
    of the implicitly centred X where their Gram matrix fits a tenth of X's
    memory (or 1024 columns) and is well conditioned; wider X runs
    scikit-learn's conjugate gradients (``"sparse_cg"``) or LSQR
    (``"lsqr"``) on the centred operator with its ``tol`` and ``max_iter``.
    Where scikit-learn's conjugate gradients solve the normal equations
    (no more features than samples), ours are preconditioned by their
    diagonal and stop at a tenth of its residual ``tol * ||b||``: closer
    to the exact solution than scikit-learn's answer, in fewer iterations
    where the columns' scales differ (as TF-IDF's do), a few more where
    they do not.
    Negative sample weights, and what scikit-learn rejects, run its own
    fit, logged on the ``"tarnbok"`` logger, as do ``"sag"``, ``"saga"``,
    ``"cholesky"`` and ``positive=True`` on sparse X too wide for the Gram
    matrix.

    Parameters
    ----------
    alpha : float or ndarray of shape (n_targets,), default=1.0
        Regularisation strength, at least 0.
    fit_intercept : bool, default=True
        Whether to fit the intercept.
    copy_X : bool, default=True
        ``False`` lets the fit centre a float64 X in place, as
        scikit-learn's does.
    max_iter : int, default=None
        Iterations of scikit-learn's iterative solvers; used natively by
        the conjugate gradients and LSQR on sparse X.
    tol : float, default=1e-4
        Precision of scikit-learn's iterative solvers; used natively by the
        conjugate gradients and LSQR on sparse X.
    solver : {"auto", "svd", "cholesky", "lsqr", "sparse_cg", "sag", \
"saga", "lbfgs"}, default="auto"
        ``"auto"``, ``"cholesky"`` and ``"svd"`` are native on dense X;
        on sparse X every solver scikit-learn accepts there is native where
        the Gram matrix fits, and ``"sparse_cg"`` and ``"lsqr"`` beyond.
    positive : bool, default=False
        Whether the weights are constrained to be non-negative.
    random_state : int, RandomState instance or None, default=None
        Used by scikit-learn's ``"sag"`` and ``"saga"`` solvers only.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,) or (n_targets, n_features)
        Weights.
    intercept_ : float or ndarray of shape (n_targets,)
        Intercept (0.0 when ``fit_intercept=False``).
    n_iter_ : None or ndarray of shape (n_targets,)
        None for the closed-form fit.
    solver_ : str
        The solver used (``"cholesky"``, or ``"svd"`` when asked for).
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when X is a DataFrame with string column names.
    fallback_reason_ : str or None
        Why scikit-learn's fit ran, or None after a native fit.

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from tarnbok.linear_model import Ridge
    >>> X, y = load_diabetes(return_X_y=True)
    >>> Ridge(alpha=0.1).fit(X, y).coef_.shape
    (10,)
    """

    _native_parameters: dict = {}
    _native_inputs = frozenset({"multi_output", "sample_weight", "sparse"})

    def __init__(
        self,
        alpha=1.0,
        *,
        fit_intercept=True,
        copy_X=True,
        max_iter=None,
        tol=1e-4,
        solver="auto",
        positive=False,
        random_state=None,
    ):
        super().__init__(
            alpha=alpha,
            fit_intercept=fit_intercept,
            copy_X=copy_X,
            max_iter=max_iter,
            tol=tol,
            solver=solver,
            positive=positive,
            random_state=random_state,
        )

    def _native_data_unsupported(self, X, y, sample_weight):
        # Combinations scikit-learn rejects go to its fit, which says why.
        if self.solver == "lbfgs" and not self.positive:
            return "solver='lbfgs' without positive=True"
        if self.positive and self.solver not in ("auto", "lbfgs"):
            return f"positive=True with solver={self.solver!r}"
        if np.ndim(self.alpha) > 0:
            shape = np.shape(y)
            if np.size(self.alpha) not in (1, shape[1] if len(shape) == 2 else 1):
                return "alpha of another length than the targets"
        if validates_to_sparse(X):
            reason = self._sparse_unsupported(X, y)
            if reason is not None:
                return reason
            return super()._native_data_unsupported(X, y, sample_weight)
        iterative = self.positive or self.solver in _ITERATIVE_SOLVERS
        if iterative and self.max_iter is not None and self.max_iter < _FEW_ITERATIONS:
            return f"max_iter={self.max_iter} stops the iterative solver early"
        return super()._native_data_unsupported(X, y, sample_weight)

    def _sparse_solver(self):
        """The solver scikit-learn's fit runs on sparse X."""
        if self.positive:
            return "lbfgs"
        if self.fit_intercept:
            if self.solver == "lsqr":
                return "lsqr"
            if self.solver == "sag" and self.max_iter is None and self.tol > 1e-4:
                return "sag"
            return "sparse_cg"
        return "sparse_cg" if self.solver == "auto" else self.solver

    def _sparse_unsupported(self, X, y):
        if sp.issparse(y):
            return "sparse y"
        if not self.positive and self.fit_intercept and self.solver not in _SPARSE_INTERCEPT_SOLVERS:
            # scikit-learn's fit says these take no intercept on sparse X.
            return f"solver={self.solver!r} with an intercept on sparse X"
        solver = self._sparse_solver()
        if solver == "svd":
            return "solver='svd' on sparse X"
        if solver in _SPARSE_ITERATIVE_SOLVERS:
            return None
        if self.max_iter is not None and self.max_iter < _FEW_ITERATIONS:
            return f"max_iter={self.max_iter} stops the iterative solver early"
        if is_sparse_frame(X) or not gram_within_budget(X):
            return f"solver={solver!r} on sparse X too wide for its Gram matrix"
        return None

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y, sample_weight=None):
        """Fits the ridge model.

        Parameters
        ----------
        X : {ndarray, sparse matrix} of shape (n_samples, n_features)
            Training samples.
        y : ndarray of shape (n_samples,) or (n_samples, n_targets)
            Targets.
        sample_weight : float or ndarray of shape (n_samples,), default=None
            Individual weights of the samples.

        Returns
        -------
        self : Ridge
            The fitted estimator.
        """
        return self._dispatch(
            lambda: self._fit_native(X, y, sample_weight),
            lambda: _SklearnRidge.fit(self, X, y, sample_weight=sample_weight),
            X,
            y,
            sample_weight,
        )

    def _fit_native(self, X, y, sample_weight):
        if validates_to_sparse(X):
            return self._fit_sparse(X, y, sample_weight)
        X, y = validated_problem(self, X, y, dtype=[np.float64, np.float32], multi_output=True, y_numeric=True)
        sample_weight = validated_weights(sample_weight, X)
        problem = CentredProblem(X, y, sample_weight, self.fit_intercept, estimator=self)
        n_targets = problem.targets.shape[1]
        alpha = np.asarray(self.alpha, dtype=np.float64).ravel()
        alpha = np.full(n_targets, alpha[0]) if alpha.size == 1 else alpha
        if self.positive:
            solver = "lbfgs"
            coef = self._positive_solution(problem, alpha)
        else:
            solver = "cholesky" if self.solver == "auto" else self.solver
            coef, cholesky_failed = self._closed_form(problem, alpha)
            if solver == "cholesky" and cholesky_failed:
                # scikit-learn's cholesky solver hands a singular system to its svd solver.
                solver = "svd"
        # scikit-learn keeps a column y's intercept a 1-vector but not its weights.
        coef = coef[0] if n_targets == 1 else coef
        set_linear_model(self, coef, problem.X_offset, problem.y_offset, X.dtype)
        self.n_iter_ = np.ones(n_targets, dtype=np.int32) if solver in _COUNTING_SOLVERS else None
        self.solver_ = solver
        if not self.copy_X:
            problem.centre_in_place(X)
        return self

    @staticmethod
    def _closed_form(problem, alpha):
        """(Xcᵀ Xc + alpha I)⁻¹ Xcᵀ yc for every target, by Cholesky on the
        normal equations when LAPACK's estimate of their conditioning keeps
        the answer exact, else from the SVD of the QR factor of Xc
        (scikit-learn's svd solver, exactly); and whether the Cholesky
        factorisation of a system failed, as scikit-learn's would."""
        coef = np.empty((len(alpha), problem.n_features))
        cholesky_failed = False
        if problem.n_features <= problem.n_samples:
            gram, moments = problem.gram()
            exact = True
            for a in np.unique(alpha):
                system = gram + a * np.eye(len(gram))
                factor, info = lapack.dpotrf(system, lower=False, clean=True)
                cholesky_failed |= info != 0
                if info == 0:
                    rcond, info = lapack.dpocon(factor, np.linalg.norm(system, 1))
                if info != 0 or not rcond > _WELL_CONDITIONED:
                    exact = False
                    break
                targets = alpha == a
                solution, _ = lapack.dpotrs(factor, moments[:, targets], lower=False)
                coef[targets] = solution.T
            if exact:
                return coef, False
        R, C = problem.factor()
        U, singular, Vt = linalg.svd(R, full_matrices=False)
        projected = U.T @ C
        kept = singular > _SVD_CUT_OFF
        for k, (a, target) in enumerate(zip(alpha, projected.T)):
            d = np.zeros_like(singular)
            d[kept] = singular[kept] / (singular[kept] ** 2 + a)
            coef[k] = Vt.T @ (d * target)
        if problem.n_features > problem.n_samples:
            gram = R.T @ R
            for a in np.unique(alpha):
                try:
                    linalg.cho_factor(gram + a * np.eye(len(gram)))
                except linalg.LinAlgError:
                    cholesky_failed = True
        return coef, cholesky_failed

    @staticmethod
    def _positive_solution(problem, alpha):
        if problem.n_features <= problem.n_samples:
            gram, moments = problem.gram()
        else:
            R, C = problem.factor()
            gram, moments = R.T @ R, R.T @ C
        identity = np.eye(len(gram))
        return np.array([nonnegative_quadratic(gram + a * identity, b) for a, b in zip(alpha, moments.T)])

    def _fit_sparse(self, X, y, sample_weight):
        """scikit-learn's sparse fit: the closed form of the implicitly
        centred problem where its Gram matrix fits the budget and is well
        conditioned, else scikit-learn's conjugate gradients or LSQR with its
        tolerance and iteration limits."""
        accept_sparse = "csr" if self.solver in ("auto", "sag", "saga") else ["csr", "csc", "coo"]
        X, y = validate_data(
            self, X, y, accept_sparse=accept_sparse, dtype=[np.float64, np.float32], multi_output=True, y_numeric=True
        )
        sample_weight = validated_weights(sample_weight, X)
        solver = self._sparse_solver()
        if solver == "sag" and self.fit_intercept:
            warnings.warn(
                '"sag" solver requires many iterations to fit '
                "an intercept with sparse inputs. Either set the "
                'solver to "auto" or "sparse_cg", or set a low '
                '"tol" and a high "max_iter" (especially if inputs are '
                "not standardized)."
            )
        problem = SparseProblem(X, y, sample_weight, self.fit_intercept)
        n_targets = problem.targets.shape[1]
        alpha = np.asarray(self.alpha, dtype=np.float64).ravel()
        alpha = np.full(n_targets, alpha[0]) if alpha.size == 1 else alpha
        iterative = solver in _SPARSE_ITERATIVE_SOLVERS
        # Few iterations stop short of the closed form: they are run as asked.
        short = iterative and self.max_iter is not None and self.max_iter < _FEW_ITERATIONS
        coef = None
        if not short and problem.gram_fits():
            statistics = problem.gram(exact=not self.positive)
            if statistics is not None:
                gram, moments = statistics
                if self.positive:
                    identity = np.eye(len(gram))
                    coef = np.array([nonnegative_quadratic(gram + a * identity, b) for a, b in zip(alpha, moments.T)])
                else:
                    coef = regularised_solution(gram, moments, alpha)
        n_iter = np.ones(n_targets, dtype=np.int32) if solver in _COUNTING_SOLVERS else None
        if coef is None and iterative:
            # The kernel form of scikit-learn's conjugate gradients ignores max_iter.
            max_iter = None if solver == "sparse_cg" and problem.n_features > problem.n_samples else self.max_iter
            coef, counts = problem.iterative(alpha, solver, self.tol, max_iter)
            n_iter = counts if solver == "lsqr" else None
        elif coef is None:
            coef, _ = problem.iterative(alpha, "sparse_cg", _EXACT_TOLERANCE, None)
        coef = coef[0] if n_targets == 1 else coef
        set_linear_model(self, coef, problem.X_offset, problem.y_offset, X.dtype)
        self.n_iter_ = n_iter
        self.solver_ = solver
        return self
