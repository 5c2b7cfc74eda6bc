"""Pieces every tarnbok estimator shares: label encoding, the one-vs-rest and
pairwise drivers, the ``n_jobs`` thread bound and the seeded random source.

Estimators stay thin: they translate parameters, call these helpers and the
native core, and decode the results. Nothing here computes a model.
"""

import contextlib
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from itertools import combinations

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets

from tarnbok import _native

from tarnbok._threads import thread_limit as _thread_limit

# Seeds are drawn as scikit-learn draws them for its own sub-estimators, so a
# RandomState gives the same stream of seeds here as there.
_MAX_SEED = np.iinfo(np.int32).max


def native_threads(n_jobs):
    """Context manager bounding the native threads used inside its block.

    Parameters
    ----------
    n_jobs : int or None
        scikit-learn's meaning: a positive count bounds the threads to that
        many, ``-1`` means every core, ``-2`` all but one, and so on.
        ``None`` keeps the bound in force: every core, unless an enclosing
        ``thread_limit`` or ``threadpoolctl`` limit (as joblib sets in the
        workers of ``cross_val_score(..., n_jobs=2)``) says otherwise.

    Returns
    -------
    context manager
        Enter it around native calls; leaving it restores the previous bound.
    """
    # None must not lift a limit set around the estimator.
    if n_jobs is None:
        return contextlib.nullcontext()
    return _thread_limit(n_jobs)


def effective_workers(n_jobs, n_tasks):
    """Number of Python worker threads worth starting for ``n_tasks``
    independent native fits under ``n_jobs`` (scikit-learn's meaning).

    Parameters
    ----------
    n_jobs : int or None
        ``None`` and negative values count from the machine's cores as
        scikit-learn does (``None`` means every core here, since native code
        is not bound by joblib's backend).
    n_tasks : int
        Number of independent fits.

    Returns
    -------
    int
        Between 1 and ``n_tasks`` (1 when there is at most one task).
    """
    cores = os.cpu_count() or 1
    if n_jobs is None:
        wanted = cores
    elif n_jobs < 0:
        wanted = max(cores + 1 + n_jobs, 1)
    else:
        wanted = max(n_jobs, 1)
    return max(1, min(wanted, n_tasks))


def parallel_map(function, items, n_jobs=None):
    """Applies ``function`` to every item, in threads when it pays.

    The native core releases the interpreter lock while it works, so native
    fits in worker threads overlap. Each call must be independent of the
    others (its own core estimator), which also makes the results identical
    whatever the number of workers.

    Parameters
    ----------
    function : callable
        Called once per item, with the item as its only argument.
    items : iterable
        The arguments.
    n_jobs : int or None
        Bound on the worker threads and on the native threads inside them,
        as in :func:`native_threads`.

    Returns
    -------
    list
        ``function(item)`` for every item, in the order of ``items``.
    """
    items = list(items)
    workers = effective_workers(n_jobs, len(items))
    with native_threads(n_jobs):
        if workers == 1:
            return [function(item) for item in items]
        stop = threading.Event()

        def run(item):
            _worker.stop = stop
            try:
                return function(item)
            finally:
                _worker.stop = None

        with ThreadPoolExecutor(max_workers=workers) as pool:
            futures = [pool.submit(run, item) for item in items]
            try:
                return [future.result() for future in futures]
            except BaseException:
                # Ctrl-C reaches the main thread only: the workers' native
                # calls that watch the event stop at their next poll instead
                # of running to the end before the pool can close.
                stop.set()
                for future in futures:
                    future.cancel()
                raise


# Per worker thread of parallel_map: the event set when the caller stopped
# waiting for the results.
_worker = threading.local()


def stop_event():
    """The stop event of the parallel_map worker running this thread, or None
    on any other thread. Native calls that poll it end early once it is set."""
    return getattr(_worker, "stop", None)


def encode_labels(y):
    """Encodes classification targets as the codes 0 … K−1.

    Parameters
    ----------
    y : array-like of shape (n_samples,)
        Labels of any kind scikit-learn accepts (ints, floats, strings,
        booleans); validated with ``check_classification_targets``.

    Returns
    -------
    classes : ndarray of shape (n_classes,)
        The sorted distinct labels, the estimator's ``classes_``.
    codes : ndarray of shape (n_samples,), dtype int
        Index of each sample's label in ``classes``.
    """
    check_classification_targets(y)
    classes, codes = np.unique(y, return_inverse=True)
    return classes, codes.reshape(-1)


def one_vs_rest(fit_binary, codes, n_classes, n_jobs=None):
    """Fits the binary problems of a one-vs-rest multi-class model.

    Parameters
    ----------
    fit_binary : callable
        ``fit_binary(targets)`` fits one two-class model on float64 targets
        that are 1.0 for the positive class and 0.0 otherwise, and returns it.
    codes : ndarray of shape (n_samples,)
        Class codes from :func:`encode_labels`.
    n_classes : int
        Number of classes (at least 2).
    n_jobs : int or None
        Bound on parallel fits and native threads, as in :func:`parallel_map`.

    Returns
    -------
    list
        One model for two classes (positive class ``1``, as scikit-learn
        does), otherwise one model per class in class order.
    """
    if n_classes == 2:
        return [fit_binary((codes == 1).astype(np.float64))]
    return parallel_map(
        lambda k: fit_binary((codes == k).astype(np.float64)), range(n_classes), n_jobs
    )


def class_pairs(n_classes):
    """The pairs (i, j), i < j, of a one-vs-one model, in scikit-learn's order
    (the order of ``decision_function`` columns of ``SVC`` with ``"ovo"``).

    Parameters
    ----------
    n_classes : int
        Number of classes.

    Returns
    -------
    list of tuple of int
    """
    return list(combinations(range(n_classes), 2))


def draw_seed(random_state):
    """Draws one native seed from ``random_state``.

    Parameters
    ----------
    random_state : None, int or numpy.random.RandomState
        scikit-learn's meaning (``check_random_state``): ``None`` draws from
        NumPy's global generator, an int gives the same seed at every call.

    Returns
    -------
    int
        A seed in [0, 2**31 − 1).
    """
    return int(check_random_state(random_state).randint(_MAX_SEED))


def seed_core_estimator(core_estimator, random_state):
    """Gives a core estimator its own seeded random source, so its draws
    (k-means++ picks, feature subsets, bootstrap samples) are reproducible.

    Parameters
    ----------
    core_estimator : c_tarnbok_core estimator
        The freshly constructed core object, before its fit.
    random_state : None, int or numpy.random.RandomState
        As in :func:`draw_seed`.

    Returns
    -------
    int
        The seed given to the estimator.
    """
    seed = draw_seed(random_state)
    _native.seed_estimator(core_estimator, seed)
    return seed
