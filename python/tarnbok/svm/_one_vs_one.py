"""One-vs-one C-SVC on the native two-class dual solver, laid out as
scikit-learn's libsvm lays out its model.

Each pair of classes (i, j), i < j, is a two-class problem whose samples are
class i's (label +1) followed by class j's (label -1), each in the order of
the training set, as libsvm groups them. With probabilities, Platt's sigmoid
of every pair is fitted to decision values from libsvm's own 5-fold split.
"""

from dataclasses import dataclass
from typing import Optional

import numpy as np
import scipy.sparse as sp

from tarnbok import _native
from tarnbok._base import class_pairs, parallel_map, stop_event
from tarnbok.svm._libsvm_random import LibsvmRandom

# Folds of the internal cross-validation behind Platt's sigmoids (libsvm's).
PROBABILITY_FOLDS = 5


@dataclass(frozen=True)
class DualSettings:
    """What every two-class solve of one fit shares."""

    kernel: str
    gamma: float
    coef0: float
    degree: int
    tol: float
    cache_size: float
    shrinking: bool
    max_iter: int

    def kernel_arguments(self):
        return (self.kernel, self.gamma, self.coef0, self.degree)

    def solve(self, X, rows, labels, upper_bounds):
        """The two-class dual on the samples X[rows]; support indices are
        positions in rows. A CSR X is read in place, a dense one gathered."""
        solver = (self.tol, self.cache_size, self.shrinking, self.max_iter)
        if sp.issparse(X):
            return _native.svc_fit_binary_sparse(X, rows, labels, upper_bounds,
                                                 *self.kernel_arguments(), *solver,
                                                 stop=stop_event())
        return _native.svc_fit_binary(X[rows], labels, upper_bounds, *self.kernel_arguments(),
                                      *solver, stop=stop_event())

    def decisions(self, X, support_vectors, coefficients, intercepts):
        return kernel_decisions(X, support_vectors, coefficients, intercepts,
                                self.kernel_arguments())


def kernel_decisions(X, support_vectors, coefficients, intercepts, kernel_arguments):
    """sum_s K(x, sv_s) coefficients[s, p] + intercepts[p] for every row of X;
    X and the support vectors are both dense or both CSR."""
    if sp.issparse(X):
        return _native.svc_decision_function_sparse(X, support_vectors, coefficients,
                                                    intercepts, *kernel_arguments)
    return _native.svc_decision_function(X, support_vectors, coefficients, intercepts,
                                         *kernel_arguments)


@dataclass
class PairProblem:
    first: int
    second: int
    rows: np.ndarray  # training-set indices: class `first`'s, then `second`'s
    labels: np.ndarray  # +1 for `first`, -1 for `second`
    upper_bounds: np.ndarray
    folds: Optional[list] = None  # (held-out positions, training positions) per fold


def pair_problems(codes, upper_bounds, kept, n_classes):
    """The pair problems over the samples of positive weight."""
    problems = []
    for first, second in class_pairs(n_classes):
        rows = np.concatenate([np.flatnonzero((codes == first) & kept),
                               np.flatnonzero((codes == second) & kept)])
        labels = np.where(codes[rows] == first, 1.0, -1.0)
        problems.append(PairProblem(first, second, rows, labels, upper_bounds[rows]))
    return problems


def draw_probability_folds(problems, seed):
    """libsvm's folds for every pair, drawn in its order.

    libsvm shuffles each pair's samples with one stream; every sub-model it
    trains reseeds that stream, so a pair with any fold to train starts the
    next pair's shuffle from the seed again.
    """
    random = LibsvmRandom(seed)
    for problem in problems:
        n = len(problem.rows)
        order = random.permutation(n)
        problem.folds = []
        trained = False
        for fold in range(PROBABILITY_FOLDS):
            begin, end = fold * n // PROBABILITY_FOLDS, (fold + 1) * n // PROBABILITY_FOLDS
            training = np.concatenate([order[:begin], order[end:]])
            problem.folds.append((order[begin:end], training))
            signs = problem.labels[training]
            trained |= bool(np.any(signs > 0) and np.any(signs < 0))
        if trained:
            random.reseed()


def _cross_validated_decisions(settings, X, problem):
    """Each sample's decision value from the sub-model fitted without its
    fold; a fold whose training part holds one class gets that class's sign."""
    decisions = np.zeros(len(problem.rows))
    for held_out, training in problem.folds:
        signs = problem.labels[training]
        positive, negative = np.any(signs > 0), np.any(signs < 0)
        if not (positive and negative):
            decisions[held_out] = 1.0 if positive else (-1.0 if negative else 0.0)
            continue
        # libsvm's sub-model sorts its labels, so the -1 samples come first
        # and are its positive class; its values are negated back.
        training = np.concatenate([training[signs < 0], training[signs > 0]])
        rows = problem.rows[training]
        solution = settings.solve(X, rows, -problem.labels[training],
                                  problem.upper_bounds[training])
        decisions[held_out] = -settings.decisions(
            X[problem.rows[held_out]], X[rows[solution["support"]]],
            solution["dual_coef"][:, None], np.array([solution["intercept"]]))[:, 0]
    return decisions


def solve_pairs(settings, X, problems, n_jobs):
    """Solves every pair (in threads when n_jobs allows); with folds drawn,
    also fits each pair's sigmoid (A, B) into ``solution["sigmoid"]``."""

    def solve(problem):
        solution = settings.solve(X, problem.rows, problem.labels, problem.upper_bounds)
        if problem.folds is not None:
            decisions = _cross_validated_decisions(settings, X, problem)
            solution["sigmoid"] = _native.svc_fit_sigmoid(decisions, problem.labels)
        return solution

    return parallel_map(solve, problems, n_jobs)


@dataclass
class OneVsOneModel:
    """The model in libsvm's layout (scikit-learn's private attributes)."""

    support: np.ndarray  # training-set indices, grouped by class
    n_support: np.ndarray
    dual_coef: np.ndarray  # (n_classes - 1, n_SV); +1 side is the pair's first class
    intercepts: np.ndarray  # one per pair, positive favours the first class


def assemble(codes, n_classes, problems, solutions):
    """libsvm's layout: the support vectors grouped by class; for the pair
    (i, j), class i's coefficients in row j - 1 and class j's in row i."""
    is_support = np.zeros(len(codes), dtype=bool)
    for problem, solution in zip(problems, solutions):
        is_support[problem.rows[solution["support"]]] = True
    support = np.concatenate([np.flatnonzero(is_support & (codes == c))
                              for c in range(n_classes)])
    position = np.full(len(codes), -1)
    position[support] = np.arange(len(support))
    dual_coef = np.zeros((n_classes - 1, len(support)))
    intercepts = np.empty(len(problems))
    for p, (problem, solution) in enumerate(zip(problems, solutions)):
        samples = problem.rows[solution["support"]]
        first = codes[samples] == problem.first
        dual_coef[problem.second - 1, position[samples[first]]] = solution["dual_coef"][first]
        dual_coef[problem.first, position[samples[~first]]] = solution["dual_coef"][~first]
        intercepts[p] = solution["intercept"]
    n_support = np.bincount(codes[support], minlength=n_classes).astype(np.int32)
    return OneVsOneModel(support, n_support, dual_coef, intercepts)


def pair_coefficients(dual_coef, n_support):
    """(n_SV, n_pairs): each support vector's coefficient in every pair
    problem, zero in the pairs without its class."""
    n_classes = len(n_support)
    pairs = class_pairs(n_classes)
    starts = np.concatenate([[0], np.cumsum(n_support)])
    coefficients = np.zeros((dual_coef.shape[1], len(pairs)))
    for p, (i, j) in enumerate(pairs):
        first = slice(starts[i], starts[i + 1])
        second = slice(starts[j], starts[j + 1])
        coefficients[first, p] = dual_coef[j - 1, first]
        coefficients[second, p] = dual_coef[i, second]
    return coefficients
