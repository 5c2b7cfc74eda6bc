"""Text-like sparse data for the sparse-input benchmarks: a bag-of-words
matrix with Zipf-distributed term frequencies, weighted as TF-IDF and
normalised per row, and targets from a sparse linear model of it.

    X, y = text_like(100_000, 50_000, target="binary")      # CSR, float64
    X, y = text_like(20_000, 50_000, target="classes", classes=5)
    X, y = text_like(100_000, 50_000, target="regression")
"""

import numpy as np
from scipy import sparse


def zipf_columns(rng, count, n_columns, exponent=1.1):
    """`count` column indices drawn with probability ∝ 1/rank^exponent, the
    ranks shuffled over the columns so frequent terms are not all leading."""
    ranks = np.arange(1, n_columns + 1, dtype=np.float64)
    cumulative = np.cumsum(ranks ** -exponent)
    cumulative /= cumulative[-1]
    drawn = np.searchsorted(cumulative, rng.random(count), side="right")
    return rng.permutation(n_columns)[np.minimum(drawn, n_columns - 1)]


def tf_idf(counts):
    """Sublinear term frequency times smoothed inverse document frequency,
    each row scaled to unit Euclidean norm (scikit-learn's TfidfTransformer
    with sublinear_tf=True)."""
    counts = counts.tocsr()
    n_rows = counts.shape[0]
    document_frequency = np.bincount(counts.indices, minlength=counts.shape[1])
    idf = np.log((1.0 + n_rows) / (1.0 + document_frequency)) + 1.0
    values = (1.0 + np.log(counts.data)) * idf[counts.indices]
    weighted = sparse.csr_matrix((values, counts.indices, counts.indptr), shape=counts.shape)
    norms = np.sqrt(np.asarray(weighted.multiply(weighted).sum(axis=1)).ravel())
    norms[norms == 0.0] = 1.0
    return sparse.diags(1.0 / norms) @ weighted


def text_like(n_rows, n_columns, nonzeros_per_row=100, target="binary", classes=5, seed=0):
    """(X, y): X is CSR float64 with about `nonzeros_per_row` non-zeros a
    row. `target` is "binary" (labels
    0/1), "classes" (`classes` labels) or "regression"; the model behind it
    weights 2 % of the columns."""
    rng = np.random.default_rng(seed)
    # Frequent terms repeat within a row: about 1.6 draws give one distinct term.
    words_per_row = int(1.6 * nonzeros_per_row)
    total = n_rows * words_per_row
    rows = np.repeat(np.arange(n_rows), words_per_row)
    columns = zipf_columns(rng, total, n_columns)
    counts = sparse.coo_matrix((np.ones(total), (rows, columns)), shape=(n_rows, n_columns))
    X = tf_idf(counts.tocsr())
    X.sort_indices()

    n_outputs = classes if target == "classes" else 1
    relevant = rng.choice(n_columns, size=max(1, n_columns // 50), replace=False)
    weights = np.zeros((n_columns, n_outputs))
    weights[relevant] = rng.normal(scale=10.0, size=(relevant.size, n_outputs))
    scores = np.asarray(X @ weights)
    if target == "regression":
        return X, scores[:, 0] + rng.normal(scale=0.1 * scores.std(), size=n_rows)
    if target == "binary":
        noisy = scores[:, 0] + rng.logistic(scale=0.1 * scores.std(), size=n_rows)
        return X, (noisy > np.median(noisy)).astype(np.float64)
    if target == "classes":
        noisy = scores + rng.gumbel(scale=0.1 * scores.std(), size=scores.shape)
        return X, noisy.argmax(axis=1).astype(np.float64)
    raise ValueError(f"unknown target {target!r}")
