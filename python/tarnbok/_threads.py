"""Thread limits of the native work: oneTBB loops and OpenBLAS calls.

Both limits are process-wide, like those of threadpoolctl, which this module
teaches about oneTBB: ``threadpoolctl.threadpool_limits(1)`` limits our
oneTBB work as well as every BLAS library.

Within our native calls OpenBLAS always computes on the calling thread: its
own threads split products at points that change their rounding with the
thread count. Our loops split those products across oneTBB's threads
instead, where the split leaves every value unchanged, so results are the
same whatever either limit.
"""

import os
from contextlib import contextmanager
from numbers import Integral

from threadpoolctl import LibController

from . import _native

__all__ = ["thread_limit", "effective_threads"]


def _cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - platforms without affinity masks
        return os.cpu_count() or 1


def effective_threads(n_jobs):
    """The thread count that ``n_jobs`` asks for, as scikit-learn reads it.

    Parameters
    ----------
    n_jobs : int or None
        None means no limit; a positive int that many threads; -1 all cores,
        -2 all but one, and so on (at least one).

    Returns
    -------
    int or None
        The number of threads, or None for no limit.
    """
    if n_jobs is None:
        return None
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, Integral):
        raise TypeError(f"n_jobs must be an int or None, got {n_jobs!r}")
    if n_jobs == 0:
        raise ValueError("n_jobs == 0 has no meaning; use None, a positive count or -1")
    if n_jobs > 0:
        return int(n_jobs)
    return max(_cpu_count() + 1 + int(n_jobs), 1)


# OpenBLAS's own thread count when no limit applies.
_BLAS_DEFAULT = _native.blas_thread_limit()


@contextmanager
def thread_limit(n_jobs):
    """Runs the native work of the block on at most ``n_jobs`` threads.

    Both oneTBB and OpenBLAS are limited; the previous settings come back when
    the block ends. Results do not depend on the limit. The setting is
    process-wide: it also applies to native work started by other threads
    during the block.

    Parameters
    ----------
    n_jobs : int or None
        As scikit-learn's ``n_jobs``: a positive count, -1 for all cores, -2
        for all but one; None lifts any limit for the block.

    Examples
    --------
    >>> from tarnbok._threads import thread_limit
    >>> with thread_limit(1):
    ...     pass  # fits here run on the calling thread only
    """
    threads = effective_threads(n_jobs)
    previous_tbb = _native.set_tbb_thread_limit(threads)
    try:
        previous_blas = _native.set_blas_thread_limit(_BLAS_DEFAULT if threads is None else threads)
    except BaseException:
        _native.set_tbb_thread_limit(previous_tbb)
        raise
    try:
        yield threads
    finally:
        _native.set_blas_thread_limit(previous_blas)
        _native.set_tbb_thread_limit(previous_tbb)


class TBBController(LibController):
    """threadpoolctl controller for the oneTBB library our native code runs on.

    threadpoolctl finds every loaded library whose file name starts with
    ``libtbb``; only the copy this package is linked to is controlled, the
    others report no threads.
    """

    user_api = "tbb"
    internal_api = "tbb"
    filename_prefixes = ("libtbb",)
    # Sets libtbb apart from libtbbmalloc and libtbbbind.
    check_symbols = ("TBB_runtime_version",)

    def _is_ours(self):
        ours = _native.tbb_library_path()
        return bool(ours) and os.path.realpath(ours) == os.path.realpath(self.filepath)

    def get_num_threads(self):
        return _native.tbb_thread_limit() if self._is_ours() else None

    def set_num_threads(self, num_threads):
        if not self._is_ours():
            return None
        # threadpoolctl restores the count it read earlier; asking for at
        # least every core is no limit at all.
        limit = None if num_threads is None or num_threads >= _cpu_count() else max(int(num_threads), 1)
        _native.set_tbb_thread_limit(limit)
        return None

    def get_version(self):
        return _native.tbb_version() if self._is_ours() else None


def _register_with_threadpoolctl():
    import threadpoolctl

    register = getattr(threadpoolctl, "register", None)  # threadpoolctl >= 3.5
    if register is None:
        return
    known = getattr(threadpoolctl, "_ALL_CONTROLLERS", ())
    if not any(getattr(controller, "internal_api", None) == "tbb" for controller in known):
        register(TBBController)


_register_with_threadpoolctl()
