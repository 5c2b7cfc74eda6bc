"""A random forest grown on Dask collections: every worker grows its share
of the trees on the rows it holds, and the trees are merged into one fitted
forest of the single-machine class."""

import dask
import numpy as np
from sklearn.base import clone
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted

import c_tarnbok_core as core
from tarnbok import _native, ensemble
from tarnbok._base import draw_seed, encode_labels, native_threads
from tarnbok.dask._partitions import (
    _as_feature_array,
    _as_label_array,
    _block_holders,
    _is_dask_collection,
    _row_blocks,
    _worker_count,
)
from tarnbok.dask._wrappers import ParallelPostFit
from tarnbok.tree import (
    _UNLIMITED,
    _check_honoured,
    _core_tree_settings,
    _grow_as_scikit_learn,
    _reject,
)
from tarnbok.tree._classes import _as_fitted_input


def _block_groups(X, n_blocks):
    """The row blocks of X grouped by the worker that grows their trees, and
    that worker (None: any). When X is persisted on a cluster, each worker
    takes the blocks it holds; otherwise runs of consecutive blocks, one run
    per worker."""
    holders = _block_holders(X)
    if holders is not None:
        places = sorted(set(holders))
        groups = [[i for i, h in enumerate(holders) if h == place] for place in places]
        return groups, places
    count = min(n_blocks, _worker_count())
    bounds = np.linspace(0, n_blocks, count + 1).round().astype(int)
    groups = [list(range(a, b)) for a, b in zip(bounds[:-1], bounds[1:])]
    return groups, [None] * len(groups)


def _tree_shares(rows, n_trees):
    """Trees per group in proportion to its rows, the largest remainders
    rounded up: a group's share of the vote is its share of the data."""
    exact = rows / rows.sum() * n_trees
    shares = np.floor(exact).astype(int)
    for g in np.argsort(-(exact - shares), kind="stable")[: n_trees - shares.sum()]:
        shares[g] += 1
    return shares


def _grow_forest(estimator, X_blocks, y_blocks, classes, n_trees, seed):
    """Grows n_trees of estimator's forest on the concatenated blocks, with
    labels encoded as indices into the global classes."""
    X = np.concatenate(X_blocks) if len(X_blocks) > 1 else X_blocks[0]
    y = np.concatenate(y_blocks) if len(y_blocks) > 1 else y_blocks[0]
    codes = np.searchsorted(classes, y).astype(np.float64)
    forest = estimator._core_forest(n_trees, X.shape[0], X.shape[1])
    # The seed is the native one, drawn from random_state as the
    # single-machine forest draws its own: on one partition the two grow the
    # same trees.
    _native.seed_estimator(forest, seed)
    with native_threads(estimator.n_jobs):
        forest.fit(_as_fitted_input(X), codes)
    return forest


class RandomForestClassifier(ensemble.RandomForestClassifier):
    """A random forest grown on a Dask collection, where the data live.

    The row blocks are shared out among the workers (each block to the
    worker holding it when X is persisted on a cluster, otherwise in runs of
    consecutive blocks), and every worker grows its share of the
    ``n_estimators`` trees on the bootstrap samples of its own rows only.
    The trees travel back once, and are merged into one fitted forest of
    ``tarnbok.ensemble.RandomForestClassifier``: it predicts locally,
    pickles, and :meth:`to_local` hands it to the single-machine API.

    The parameters are those of :class:`tarnbok.ensemble.RandomForestClassifier`
    but ``class_weight`` (the core has no sample weights), with these
    differences: each tree's bootstrap sample is drawn from the rows of one
    worker, not of all of X; ``min_samples_split`` and ``min_samples_leaf``
    count the draws of a bootstrap sample (scikit-learn counts its distinct
    rows), and their fractions are fractions of one worker's rows;
    ``n_jobs`` bounds the native threads of every worker's task. The forest
    is always grown natively, whatever the number of samples: there is no
    scikit-learn fallback, and the values the core cannot honour
    (``bootstrap=False``, ``oob_score``, ``warm_start``, ``max_samples``,
    ``min_weight_fraction_leaf``, ``max_leaf_nodes``, ``ccp_alpha``,
    ``monotonic_cst``) raise a ``ValueError``.

    Attributes
    ----------
    classes_, n_classes_, n_features_in_, feature_names_in_, n_outputs_, \
feature_importances_, estimators_
        As in :class:`tarnbok.ensemble.RandomForestClassifier`.
    fallback_reason_ : None
        Always None: the merged forest is native.
    n_partitions_ : int
        The number of groups of rows that grew trees apart.

    Examples
    --------
    >>> import dask.array as da
    >>> from sklearn.datasets import load_iris
    >>> from tarnbok.dask import RandomForestClassifier
    >>> X, y = load_iris(return_X_y=True)
    >>> forest = RandomForestClassifier(n_estimators=20, random_state=0)
    >>> forest.fit(da.from_array(X, chunks=50), da.from_array(y, chunks=50)).n_classes_
    3
    """

    # The single-machine signature without class_weight: the core has no
    # sample weights.
    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="gini",
        max_depth=None,
        min_samples_split=2,
        min_samples_leaf=1,
        min_weight_fraction_leaf=0.0,
        max_features="sqrt",
        max_leaf_nodes=None,
        min_impurity_decrease=0.0,
        bootstrap=True,
        oob_score=False,
        n_jobs=None,
        random_state=None,
        verbose=0,
        warm_start=False,
        ccp_alpha=0.0,
        max_samples=None,
        monotonic_cst=None,
        max_bins=255,
        split_algorithm="standard",
    ):
        super().__init__(
            n_estimators=n_estimators,
            criterion=criterion,
            max_depth=max_depth,
            min_samples_split=min_samples_split,
            min_samples_leaf=min_samples_leaf,
            min_weight_fraction_leaf=min_weight_fraction_leaf,
            max_features=max_features,
            max_leaf_nodes=max_leaf_nodes,
            min_impurity_decrease=min_impurity_decrease,
            bootstrap=bootstrap,
            oob_score=oob_score,
            n_jobs=n_jobs,
            random_state=random_state,
            verbose=verbose,
            warm_start=warm_start,
            ccp_alpha=ccp_alpha,
            max_samples=max_samples,
            monotonic_cst=monotonic_cst,
            max_bins=max_bins,
            split_algorithm=split_algorithm,
        )

    def _core_forest(self, n_trees, n_samples, n_features):
        settings = _core_tree_settings(self, n_samples, n_features)
        forest = core.RandomForestClassification(
            int(n_trees),
            settings["max_depth"],
            settings["min_samples_leaf"],
            settings["min_samples_split"],
            float(self.min_impurity_decrease),
            _UNLIMITED,
            settings["max_bins"],
            settings["criterion"],
            settings["split_algorithm"],
            settings["max_features"],
            n_jobs=-1 if self.n_jobs is None else int(self.n_jobs),
            random_seed=0,
        )
        _grow_as_scikit_learn(forest)
        return forest

    def fit(self, X, y):
        """Grows the forest across the partitions of X and y.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)
            Training samples (finite values).
        y : dask array, dask Series or array-like of shape (n_samples,)
            Class labels of any type scikit-learn accepts.

        Returns
        -------
        self : RandomForestClassifier
        """
        self._validate_params()
        _reject(not self.bootstrap, "bootstrap must be True: the core always bootstraps.")
        _reject(bool(self.oob_score), "oob_score must be False: the core keeps no out-of-bag record.")
        _reject(self.warm_start, "warm_start must be False: every fit grows a new forest.")
        _reject(
            self.max_samples is not None,
            "max_samples must be None: the core's bootstrap samples are as large as the rows "
            "they are drawn from.",
        )
        _check_honoured(self)
        X = _as_feature_array(X, estimator=self, reset=True)
        y = _as_label_array(y, X)
        n, m = X.shape
        x_blocks, y_blocks = _row_blocks(X), _row_blocks(y)
        labels = dask.compute(*[dask.delayed(np.unique)(block) for block in y_blocks])
        classes, _ = encode_labels(np.concatenate(labels))

        groups, places = _block_groups(X, len(x_blocks))
        rows = np.array([sum(X.chunks[0][i] for i in group) for group in groups], dtype=float)
        shares = _tree_shares(rows, self.n_estimators)
        # Drawn in the single-machine forest's order: first the random_state
        # parameters of the scikit-learn trees built from the native ones,
        # then the native seeds.
        rng = check_random_state(self.random_state)
        tree_seeds = rng.randint(np.iinfo(np.int32).max, size=int(self.n_estimators))
        seeds = [draw_seed(rng) for _ in groups]

        template = clone(self)
        grow = dask.delayed(_grow_forest, pure=True)
        tasks = []
        for group, place, share, seed in zip(groups, places, shares, seeds):
            if share == 0:
                continue
            annotations = {} if place is None else {"workers": [place], "allow_other_workers": True}
            with dask.annotate(**annotations):
                tasks.append(
                    grow(
                        template,
                        [x_blocks[i] for i in group],
                        [y_blocks[i] for i in group],
                        classes,
                        int(share),
                        seed,
                    )
                )
        forests = dask.compute(*tasks, optimize_graph=False)

        merged = self._core_forest(self.n_estimators, n, m)
        _native.merge_forests(merged, list(forests))
        self._set_native_forest(merged, classes, n)
        self._tree_seeds = tree_seeds
        self.n_partitions_ = len(tasks)
        self.fallback_reason_ = None
        return self

    def _local_or_blockwise(self, method_name, X):
        if _is_dask_collection(X):
            return ParallelPostFit(self.to_local())._blockwise(method_name, X)
        return getattr(super(), method_name)(X)

    def predict(self, X):
        """Class of highest averaged probability; lazily block by block for a
        dask collection.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        labels : dask array or ndarray of shape (n_samples,)
        """
        return self._local_or_blockwise("predict", X)

    def predict_proba(self, X):
        """The trees' class fractions averaged; lazily block by block for a
        dask collection.

        Parameters
        ----------
        X : dask array, dask DataFrame or array-like of shape (n_samples, n_features)

        Returns
        -------
        proba : dask array or ndarray of shape (n_samples, n_classes)
        """
        return self._local_or_blockwise("predict_proba", X)

    def to_local(self):
        """The fitted forest as a single-machine estimator.

        Returns
        -------
        forest : tarnbok.ensemble.RandomForestClassifier
            Same parameters, the same trees (shared, not copied).
        """
        check_is_fitted(self)
        parameters = self.get_params()
        local = ensemble.RandomForestClassifier(**parameters)
        # All that fit set, so the local forest has whatever its own methods
        # read after a fit; only the partition count is this class's own.
        for name, value in vars(self).items():
            if name not in parameters and name != "n_partitions_":
                setattr(local, name, value)
        return local
