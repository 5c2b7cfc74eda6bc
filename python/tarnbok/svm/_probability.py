"""Class probabilities from one-vs-one decision values, as libsvm computes
them: each pair's Platt sigmoid, clipped away from 0 and 1, then coupled by
the second method of Wu, Lin and Weng (2004) with libsvm's stopping rule.

Every step runs on all samples at once, in libsvm's order of operations, so
the probabilities are libsvm's to rounding of the decision values.
"""

import numpy as np

from tarnbok._base import class_pairs

# libsvm keeps every pairwise probability this far from 0 and 1.
_MIN_PROBABILITY = 1e-7


def _sigmoid(decisions, a, b):
    """1 / (1 + exp(A f + B)), written on each side of 0 so that neither
    exp overflows nor 1 - p cancels."""
    exponent = decisions * a + b
    with np.errstate(over="ignore"):
        positive = np.exp(-exponent) / (1.0 + np.exp(-exponent))
        negative = 1.0 / (1.0 + np.exp(exponent))
    return np.where(exponent >= 0, positive, negative)


def _pairwise_matrix(decisions, prob_a, prob_b, n_classes):
    """r[:, i, j]: P(class i | class i or j) per sample."""
    r = np.zeros((len(decisions), n_classes, n_classes))
    for p, (i, j) in enumerate(class_pairs(n_classes)):
        r[:, i, j] = np.clip(_sigmoid(decisions[:, p], prob_a[p], prob_b[p]),
                             _MIN_PROBABILITY, 1.0 - _MIN_PROBABILITY)
        r[:, j, i] = 1.0 - r[:, i, j]
    return r


def _coupling_matrix(r, n_classes):
    Q = np.zeros_like(r)
    for t in range(n_classes):
        for j in range(t):
            Q[:, t, t] += r[:, j, t] * r[:, j, t]
            Q[:, t, j] = Q[:, j, t]
        for j in range(t + 1, n_classes):
            Q[:, t, t] += r[:, j, t] * r[:, j, t]
            Q[:, t, j] = -r[:, j, t] * r[:, t, j]
    return Q


def _products(Q, p):
    n_classes = p.shape[1]
    Qp = np.zeros_like(p)
    for t in range(n_classes):
        for j in range(n_classes):
            Qp[:, t] += Q[:, t, j] * p[:, j]
    pQp = np.zeros(len(p))
    for t in range(n_classes):
        pQp += p[:, t] * Qp[:, t]
    return Qp, pQp


def pairwise_coupled_probabilities(decisions, prob_a, prob_b, n_classes):
    """Class probabilities per sample, libsvm's ``predict_probability``.

    Parameters
    ----------
    decisions : ndarray of shape (n_samples, n_pairs)
        One-vs-one decision values, positive for the first class of a pair.
    prob_a, prob_b : ndarray of shape (n_pairs,)
        Each pair's sigmoid.
    n_classes : int

    Returns
    -------
    ndarray of shape (n_samples, n_classes)
    """
    r = _pairwise_matrix(decisions, prob_a, prob_b, n_classes)
    Q = _coupling_matrix(r, n_classes)
    p = np.full((len(decisions), n_classes), 1.0 / n_classes)
    tolerance = 0.005 / n_classes
    running = np.arange(len(decisions))
    for _ in range(max(100, n_classes)):
        Qp, pQp = _products(Q[running], p[running])
        # Samples stop one by one, each on its own error, as libsvm's loop
        # over one sample would.
        still = np.abs(Qp - pQp[:, None]).max(axis=1) >= tolerance
        running, Qp, pQp = running[still], Qp[still], pQp[still]
        if not len(running):
            break
        Qr, pr = Q[running], p[running]
        for t in range(n_classes):
            diff = (-Qp[:, t] + pQp) / Qr[:, t, t]
            pr[:, t] += diff
            pQp = (pQp + diff * (diff * Qr[:, t, t] + 2 * Qp[:, t])) / (1 + diff) / (1 + diff)
            for j in range(n_classes):
                Qp[:, j] = (Qp[:, j] + diff * Qr[:, t, j]) / (1 + diff)
                pr[:, j] /= (1 + diff)
        p[running] = pr
    return p
