#pragma once

#include <cstddef>
#include <vector>

// The proximal operator of kappa * |v|: shrinks v towards 0 by kappa and
// returns exactly 0.0 inside [-kappa, kappa], so pruned weights are true zeros.
inline double soft_threshold(double v, double kappa) {
    if (v > kappa) return v - kappa;
    if (v < -kappa) return v + kappa;
    return 0.0;
}

// The proximal step of the L1 penalty on a coefficient vector whose last entry
// is the bias: every weight is soft-thresholded, the bias only when it is
// penalised (otherwise it passes through unchanged).
inline void proximal_step(const std::vector<double>& v, double kappa, bool penalize_bias,
                          std::vector<double>& out) {
    const std::size_t bias_index = v.size() - 1;
    for (std::size_t j = 0; j < bias_index; ++j) out[j] = soft_threshold(v[j], kappa);
    out[bias_index] = penalize_bias ? soft_threshold(v[bias_index], kappa) : v[bias_index];
}
