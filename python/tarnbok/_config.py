"""Global configuration of the package: ``set_config``, ``get_config`` and
``config_context``, kept per thread as scikit-learn keeps its own."""

import threading
from contextlib import contextmanager

_global_config = {"fallback": True}
_local = threading.local()


def _thread_config():
    if not hasattr(_local, "config"):
        _local.config = dict(_global_config)
    return _local.config


def get_config():
    """The current configuration of this thread.

    Returns
    -------
    dict
        ``{"fallback": bool}``: whether a fit that has no native path runs
        scikit-learn's own estimator (``True``) or raises ``ValueError``.
    """
    return dict(_thread_config())


def set_config(fallback=None):
    """Sets the configuration of this thread (and the default of threads
    started afterwards).

    Parameters
    ----------
    fallback : bool, default=None
        ``True`` (the default): a fit whose parameters or input have no
        native path runs scikit-learn's own estimator and logs why on the
        ``"tarnbok"`` logger. ``False``: such a fit raises ``ValueError``
        naming the reason. ``None`` leaves the setting unchanged.
    """
    config = _thread_config()
    if fallback is not None:
        config["fallback"] = bool(fallback)
        _global_config["fallback"] = bool(fallback)


@contextmanager
def config_context(*, fallback=None):
    """Context manager setting the configuration inside its block only.

    Parameters
    ----------
    fallback : bool, default=None
        As in :func:`set_config`.

    Examples
    --------
    >>> import tarnbok
    >>> from tarnbok.linear_model import Ridge
    >>> with tarnbok.config_context(fallback=False):
    ...     Ridge(solver="sag")  # a fit would now raise instead of falling back
    Ridge(solver='sag')
    """
    config = _thread_config()
    saved = dict(config)
    if fallback is not None:
        config["fallback"] = bool(fallback)
    try:
        yield
    finally:
        config.clear()
        config.update(saved)
