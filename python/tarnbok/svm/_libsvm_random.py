"""The random draws of scikit-learn's libsvm, reproduced so that the folds
behind Platt's sigmoids are the folds scikit-learn's ``SVC`` would use.

scikit-learn's libsvm draws from a 32-bit Mersenne Twister seeded as
``std::mt19937(seed)`` (NumPy's legacy seeding is the same initialisation)
and bounds each draw with Lemire's multiply-and-reject method.
"""

import numpy as np

_LOW_32_BITS = np.uint64(0xFFFFFFFF)
_TWO_TO_32 = 1 << 32


class LibsvmRandom:
    """A draw stream equal to libsvm's for the same seed.

    Parameters
    ----------
    seed : int
        The seed scikit-learn hands to libsvm (drawn from ``random_state``).
    """

    def __init__(self, seed):
        self.seed = int(seed)
        self.reseed()

    def reseed(self):
        """Back to the start of the stream, as libsvm's ``set_seed`` does at
        the start of every training (sub-models of the folds included)."""
        self._bits = np.random.MT19937()
        self._bits._legacy_seeding(self.seed)
        # Raw words drawn ahead of use: libsvm consumes one word per draw
        # plus the rare rejected ones, so a block is read at once and the
        # unread rest kept for the next call.
        self._pending = np.empty(0, dtype=np.uint64)

    def _words(self, count):
        if len(self._pending) < count:
            fresh = self._bits.random_raw(count - len(self._pending) + 16)
            self._pending = np.concatenate([self._pending, fresh.astype(np.uint64)])
        words, self._pending = self._pending[:count], self._pending[count:]
        return words

    def _bounded_one(self, bound):
        # Lemire's rejection: a product whose low word falls below
        # 2**32 mod bound would favour small results.
        threshold = (_TWO_TO_32 - bound) % bound
        while True:
            product = int(self._words(1)[0]) * bound
            if (product & 0xFFFFFFFF) >= threshold:
                return product >> 32

    def bounded(self, bounds):
        """One draw in [0, bound) for each bound, in order.

        Parameters
        ----------
        bounds : ndarray of shape (n_draws,), dtype int64
            Positive bounds below 2**31.

        Returns
        -------
        ndarray of shape (n_draws,), dtype int64
        """
        bounds = np.asarray(bounds, dtype=np.uint64)
        results = np.empty(len(bounds), dtype=np.int64)
        done = 0
        while done < len(bounds):
            todo = bounds[done:]
            words = self._words(len(todo))
            products = words * todo
            low = products & _LOW_32_BITS
            # Only a low word below the bound can be rejected (the threshold
            # 2**32 mod bound is below the bound), and such words are rare.
            suspects = np.flatnonzero(low < todo)
            rejected = [k for k in suspects.tolist()
                        if int(low[k]) < (_TWO_TO_32 - int(todo[k])) % int(todo[k])]
            accepted = rejected[0] if rejected else len(todo)
            results[done:done + accepted] = (products[:accepted] >> np.uint64(32)).astype(np.int64)
            if not rejected:
                break
            # The words after the rejected one belong to later draws.
            self._pending = np.concatenate([words[accepted + 1:], self._pending])
            results[done + accepted] = self._bounded_one(int(todo[accepted]))
            done += accepted + 1
        return results

    def permutation(self, n):
        """libsvm's shuffle of 0 … n−1: swap i with i + draw(n − i)."""
        offsets = self.bounded(np.arange(n, 0, -1))
        order = list(range(n))
        for i, offset in enumerate(offsets.tolist()):
            j = i + offset
            order[i], order[j] = order[j], order[i]
        return np.array(order, dtype=np.intp)
