#include "svm/dual_solver.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "core/vector_clones.h"
#include "svm/pair_step.h"
#include "svm/working_set_solver.h"

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
// Entries per block of a kernel column: the block's inner products stay in
// the first-level cache while the features stream past.
constexpr std::size_t block_entries = 256;
// Entries per task of a kernel column.
constexpr std::size_t column_grain = 1024;
// Steps between shrinking passes (fewer for tiny problems).
constexpr std::size_t shrink_interval = 1000;
constexpr long long checkpoint_interval = 256;
// Samples per chunk of the gradient update and of the pair scans. These
// loops are light, so they only run in parallel when there are more than
// four chunks; below that the synchronisation costs more than it saves.
constexpr std::size_t scan_chunk = 8192;
constexpr unsigned char in_up = 1;
constexpr unsigned char in_low = 2;
constexpr double not_a_candidate = std::numeric_limits<double>::quiet_NaN();

// The scans below first compute every sample's value without a branch, so the
// loop vectorises and no jump depends on the data, then search the values in
// order. NaN marks a sample that is not a candidate: every comparison with it
// is false, as the comparison with a NaN value of a candidate would be.

// For the pair selection: values[t] = -(gap^2) / curvature where sample t is
// in I_low with a positive gap to the up violation, lows[t] = y_t G_t for
// samples in I_low. column_i is null when I_up is empty.
TARNBOK_VECTOR_CLONES void pair_decreases(std::size_t begin, std::size_t end, double up_violation,
                                          double diagonal_i, double label_i,
                                          const CachedKernelValue* column_i, const double* labels,
                                          const double* g, const double* diagonals,
                                          const unsigned char* sets, double* values, double* lows) {
    if (column_i == nullptr) {
        // No sample in I_up: the gap is never positive and there is no column.
        for (std::size_t t = begin; t < end; ++t) {
            lows[t] = (sets[t] & in_low) != 0 ? labels[t] * g[t] : not_a_candidate;
            values[t] = not_a_candidate;
        }
        return;
    }
    for (std::size_t t = begin; t < end; ++t) {
        const bool low = (sets[t] & in_low) != 0;
        const double value = labels[t] * g[t];
        lows[t] = low ? value : not_a_candidate;
        const double gap = up_violation + value;
        double curvature = diagonal_i + diagonals[t] - 2.0 * label_i * labels[t] * column_i[t];
        curvature = curvature <= 0.0 ? pair_step_tau : curvature;
        const double decrease = -(gap * gap) / curvature;
        values[t] = low && gap > 0.0 ? decrease : not_a_candidate;
    }
}

// The gradient after a step on the pair (i, j), and values[k] = -y_k G_k for
// samples in I_up.
TARNBOK_VECTOR_CLONES void step_gradient(std::size_t begin, std::size_t end,
                                         const CachedKernelValue* column_i,
                                         const CachedKernelValue* column_j, double change_i,
                                         double change_j, const double* labels,
                                         const unsigned char* sets, double* g, double* values) {
    for (std::size_t k = begin; k < end; ++k) {
        g[k] += column_i[k] * change_i + column_j[k] * change_j;
        const double value = -labels[k] * g[k];
        values[k] = (sets[k] & in_up) != 0 ? value : not_a_candidate;
    }
}
}  // namespace

template <class Samples>
DualSolver<Samples>::DualSolver(Samples samples_, const double* labels, const double* upper_bounds,
                                const SvcKernelParameters& kernel_,
                                const DualSolverSettings& settings_)
    : kernel(kernel_),
      settings(settings_),
      n(samples_.count()),
      samples(std::move(samples_)),
      cache(n, settings_.cache_bytes),
      y(labels, labels + n),
      upper(upper_bounds, upper_bounds + n),
      alpha(n, 0.0),
      gradient(n, -1.0),
      bounded_gradient(n, 0.0),
      diagonal(n),
      bound(n, Bound::Lower),
      membership(n),
      original_index(n),
      active(n),
      query(samples.make_query()),
      candidate_values(n),
      low_values(n) {
    for (std::size_t k = 0; k < n; ++k) {
        original_index[k] = k;
        membership[k] = y[k] > 0 ? in_up : in_low;
        double value = samples.squared_norm(k);
        const double norm = samples.squared_norm(k);
        apply_kernel(kernel, norm, &norm, &value, 1);
        diagonal[k] = value;
    }
}

template <class Samples>
const CachedKernelValue* DualSolver<Samples>::column(std::size_t l, std::size_t length) {
    std::size_t valid = 0;
    CachedKernelValue* out = cache.claim(l, length, valid);
    if (valid >= length) return out;
    samples.load_query(l, query, valid, length);
    const double label = y[l];
    const double norm = samples.squared_norm(l);
    // Entries are independent of each other: any split into tasks gives the
    // same bits.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(valid, length, column_grain),
        [&](const tbb::blocked_range<std::size_t>& range) {
            double inner[block_entries];
            double norms[block_entries];
            for (std::size_t begin = range.begin(); begin < range.end(); begin += block_entries) {
                const std::size_t end = std::min(range.end(), begin + block_entries);
                const std::size_t count = end - begin;
                samples.inner_products(query, begin, end, inner);
                for (std::size_t t = 0; t < count; ++t) norms[t] = samples.squared_norm(begin + t);
                apply_kernel(kernel, norm, norms, inner, count);
                for (std::size_t t = 0; t < count; ++t) {
                    out[begin + t] =
                        static_cast<CachedKernelValue>(label * y[begin + t] * inner[t]);
                }
            }
        });
    cache.set_valid(l, length);
    return out;
}

template <class Samples>
void DualSolver<Samples>::update_bound(std::size_t k) {
    if (alpha[k] >= upper[k]) {
        bound[k] = Bound::Upper;
    } else if (alpha[k] <= 0.0) {
        bound[k] = Bound::Lower;
    } else {
        bound[k] = Bound::Free;
    }
    const bool positive = y[k] > 0;
    membership[k] = static_cast<unsigned char>(
        (bound[k] != (positive ? Bound::Upper : Bound::Lower) ? in_up : 0) |
        (bound[k] != (positive ? Bound::Lower : Bound::Upper) ? in_low : 0));
}

template <class Samples>
void DualSolver<Samples>::swap_samples(std::size_t a, std::size_t b) {
    samples.swap_samples(a, b);
    cache.swap_samples(a, b);
    std::swap(y[a], y[b]);
    std::swap(upper[a], upper[b]);
    std::swap(alpha[a], alpha[b]);
    std::swap(gradient[a], gradient[b]);
    std::swap(bounded_gradient[a], bounded_gradient[b]);
    std::swap(diagonal[a], diagonal[b]);
    std::swap(bound[a], bound[b]);
    std::swap(membership[a], membership[b]);
    std::swap(original_index[a], original_index[b]);
}

template <class Samples>
template <class Scan>
void DualSolver<Samples>::scan_chunks(const Scan& scan) {
    const std::size_t chunks = (active + scan_chunk - 1) / scan_chunk;
    chunk_best.resize(chunks);
    auto run = [&](std::size_t c) {
        chunk_best[c] = scan(c * scan_chunk, std::min(active, (c + 1) * scan_chunk));
    };
    if (chunks > 4) {
        tbb::parallel_for(std::size_t(0), chunks, run, tbb::simple_partitioner());
    } else {
        for (std::size_t c = 0; c < chunks; ++c) run(c);
    }
}

template <class Samples>
bool DualSolver<Samples>::select_working_set(std::size_t& i_out, std::size_t& j_out) {
    const double* labels = y.data();
    const double* g = gradient.data();
    const unsigned char* sets = membership.data();
    // i: the largest -y G over I_up (the last one on ties).
    double up_violation = -infinity;
    std::size_t i = none;
    if (up_scan_ready) {
        up_violation = scanned_up_violation;
        i = scanned_up_index;
        up_scan_ready = false;
    } else {
        for (std::size_t t = 0; t < active; ++t) {
            const double value = -labels[t] * g[t];
            if ((sets[t] & in_up) && value >= up_violation) {
                up_violation = value;
                i = t;
            }
        }
    }
    // j: over I_low, the largest decrease of the objective along the pair's
    // direction, -b^2 / a with b the gap and a the curvature.
    const CachedKernelValue* column_i = i == none ? nullptr : column(i, active);
    const double* diagonals = diagonal.data();
    const double diagonal_i = i == none ? 0.0 : diagonals[i];
    const double label_i = i == none ? 0.0 : labels[i];
    double* values = candidate_values.data();
    double* lows = low_values.data();
    scan_chunks([&](std::size_t begin, std::size_t end) {
        pair_decreases(begin, end, up_violation, diagonal_i, label_i, column_i, labels, g,
                       diagonals, sets, values, lows);
        ChunkBest best{infinity, none, -infinity};
        for (std::size_t t = begin; t < end; ++t) {
            best.largest_low = lows[t] > best.largest_low ? lows[t] : best.largest_low;
            if (values[t] <= best.value) {
                best.value = values[t];
                best.index = t;
            }
        }
        return best;
    });
    double low_violation = -infinity;
    double best_decrease = infinity;
    std::size_t j = none;
    for (const ChunkBest& best : chunk_best) {
        low_violation = std::max(low_violation, best.largest_low);
        if (best.index != none && best.value <= best_decrease) {
            best_decrease = best.value;
            j = best.index;
        }
    }
    if (j == none || up_violation + low_violation <= settings.tol) return false;
    i_out = i;
    j_out = j;
    return true;
}

template <class Samples>
void DualSolver<Samples>::take_step(std::size_t i, std::size_t j) {
    const CachedKernelValue* column_i = column(i, active);
    const CachedKernelValue* column_j = column(j, active);
    const double old_i = alpha[i];
    const double old_j = alpha[j];
    double new_i, new_j;
    pair_step(y[i], y[j], old_i, old_j, gradient[i], gradient[j], upper[i], upper[j], diagonal[i],
              diagonal[j], column_i[j], new_i, new_j);
    alpha[i] = new_i;
    alpha[j] = new_j;
    const double change_i = new_i - old_i;
    const double change_j = new_j - old_j;
    const bool was_upper_i = bound[i] == Bound::Upper;
    const bool was_upper_j = bound[j] == Bound::Upper;
    update_bound(i);
    update_bound(j);
    double* g = gradient.data();
    const double* labels = y.data();
    const unsigned char* sets = membership.data();
    double* values = candidate_values.data();
    scan_chunks([&](std::size_t begin, std::size_t end) {
        step_gradient(begin, end, column_i, column_j, change_i, change_j, labels, sets, g, values);
        ChunkBest best{-infinity, none, 0.0};
        for (std::size_t k = begin; k < end; ++k) {
            if (values[k] >= best.value) {
                best.value = values[k];
                best.index = k;
            }
        }
        return best;
    });
    double up_violation = -infinity;
    std::size_t up_index = none;
    for (const ChunkBest& best : chunk_best) {
        if (best.index != none && best.value >= up_violation) {
            up_violation = best.value;
            up_index = best.index;
        }
    }
    up_scan_ready = true;
    scanned_up_violation = up_violation;
    scanned_up_index = up_index;

    for (std::size_t l : {i, j}) {
        const bool was_upper = l == i ? was_upper_i : was_upper_j;
        const bool is_upper = bound[l] == Bound::Upper;
        if (was_upper == is_upper) continue;
        const CachedKernelValue* full = column(l, n);
        const double weight = is_upper ? upper[l] : -upper[l];
        double* bounded = bounded_gradient.data();
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, scan_chunk),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t k = range.begin(); k != range.end(); ++k) {
                                  bounded[k] += weight * full[k];
                              }
                          });
    }
}

template <class Samples>
bool DualSolver<Samples>::shrinkable(std::size_t k, double up_violation,
                                     double low_violation) const {
    // A sample at a bound whose violation lies beyond the current extremes
    // on its side is unlikely to be chosen again before convergence.
    if (bound[k] == Bound::Upper) {
        return y[k] > 0 ? -gradient[k] > up_violation : -gradient[k] > low_violation;
    }
    if (bound[k] == Bound::Lower) {
        return y[k] > 0 ? gradient[k] > low_violation : gradient[k] > up_violation;
    }
    return false;
}

template <class Samples>
void DualSolver<Samples>::shrink() {
    up_scan_ready = false;
    double up_violation = -infinity;
    double low_violation = -infinity;
    for (std::size_t t = 0; t < active; ++t) {
        if (membership[t] & in_up) up_violation = std::max(up_violation, -y[t] * gradient[t]);
        if (membership[t] & in_low) low_violation = std::max(low_violation, y[t] * gradient[t]);
    }
    // Near the end, every sample gets one more chance: shrinking decided on
    // an early gradient may have left out a sample that now violates.
    if (!unshrunk && up_violation + low_violation <= 10.0 * settings.tol) {
        unshrunk = true;
        reconstruct_gradient();
        active = n;
    }
    for (std::size_t t = 0; t < active; ++t) {
        if (!shrinkable(t, up_violation, low_violation)) continue;
        --active;
        while (active > t) {
            if (!shrinkable(active, up_violation, low_violation)) {
                swap_samples(t, active);
                break;
            }
            --active;
        }
    }
}

template <class Samples>
void DualSolver<Samples>::reconstruct_gradient() {
    up_scan_ready = false;
    if (active == n) return;
    // G_k = sum_l Q_kl alpha_l - 1: the part from samples at their upper
    // bound is kept up to date; free samples add the rest.
    for (std::size_t k = active; k < n; ++k) gradient[k] = bounded_gradient[k] - 1.0;
    std::size_t free_count = 0;
    for (std::size_t t = 0; t < active; ++t) free_count += bound[t] == Bound::Free;
    // Read whichever set of columns is cheaper: one short column per shrunk
    // sample, or one full column per free sample.
    if (free_count * n > 2 * active * (n - active)) {
        for (std::size_t k = active; k < n; ++k) {
            const CachedKernelValue* column_k = column(k, active);
            for (std::size_t t = 0; t < active; ++t) {
                if (bound[t] == Bound::Free) gradient[k] += alpha[t] * column_k[t];
            }
        }
    } else {
        for (std::size_t t = 0; t < active; ++t) {
            if (bound[t] != Bound::Free) continue;
            const CachedKernelValue* column_t = column(t, n);
            for (std::size_t k = active; k < n; ++k) gradient[k] += alpha[t] * column_t[k];
        }
    }
}

template <class Samples>
double DualSolver<Samples>::compute_rho() const {
    return dual_intercept(n, y, gradient, [&](std::size_t k) {
        if (bound[k] == Bound::Free) return BoxSide::free;
        return bound[k] == Bound::Upper ? BoxSide::upper : BoxSide::lower;
    });
}

template <class Samples>
DualSolution DualSolver<Samples>::solve() {
    DualSolution solution;
    if (n == 0) return solution;
    const long long limit = pair_step_limit(n, settings.max_iter);
    std::size_t countdown = std::min(n, shrink_interval);
    long long iterations = 0;
    while (iterations < limit) {
        if (settings.checkpoint && iterations % checkpoint_interval == 0) settings.checkpoint();
        if (--countdown == 0) {
            countdown = std::min(n, shrink_interval);
            if (settings.shrinking) shrink();
        }
        std::size_t i = 0, j = 0;
        if (!select_working_set(i, j)) {
            // Converged on the active set: check the whole set.
            reconstruct_gradient();
            active = n;
            if (!select_working_set(i, j)) break;
            countdown = 1;
        }
        ++iterations;
        take_step(i, j);
    }
    if (iterations >= limit) {
        solution.hit_iteration_limit = true;
        reconstruct_gradient();
        active = n;
    }
    solution.iterations = iterations;
    solution.rho = compute_rho();
    solution.alphas.assign(n, 0.0);
    double objective = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        objective += alpha[k] * (gradient[k] - 1.0);
        solution.alphas[original_index[k]] = alpha[k];
    }
    solution.objective = objective / 2.0;
    return solution;
}

DualSolution solve_svc_dual(const double* rows, std::size_t n, std::size_t dimension,
                            const double* labels, const double* upper_bounds,
                            const SvcKernelParameters& kernel, const DualSolverSettings& settings) {
    DualSolver<FeatureMajorSamples> solver(FeatureMajorSamples(rows, n, dimension), labels,
                                           upper_bounds, kernel, settings);
    return solver.solve();
}

namespace {
// linear, rbf with gamma >= 0, and poly (gamma u.v + coef0)^degree with
// gamma, coef0 >= 0: sums and products of positive semi-definite kernels.
bool positive_semidefinite(const SvcKernelParameters& kernel) {
    switch (kernel.kind) {
        case SvcKernelKind::Linear: return true;
        case SvcKernelKind::Rbf: return kernel.gamma >= 0.0;
        case SvcKernelKind::Poly: return kernel.gamma >= 0.0 && kernel.coef0 >= 0.0;
        case SvcKernelKind::Sigmoid: return false;
    }
    return false;
}
}  // namespace

template <class Index>
DualSolution solve_svc_dual_sparse(const CsrMatrixView<Index>& X, const std::int64_t* rows,
                                   std::size_t n, const double* labels, const double* upper_bounds,
                                   const SvcKernelParameters& kernel,
                                   const DualSolverSettings& settings) {
    // The inverted index makes most kernel columns several times cheaper; it
    // is taken out of the cache's budget, so the memory stays what
    // cache_size allows, and is only built where it leaves most of it.
    const std::size_t index_bytes = InvertedRows::bytes_needed(X, rows, n);
    DualSolverSettings solver_settings = settings;
    InvertedRows inverted;
    if (index_bytes <= settings.cache_bytes / 2 && index_bytes < (std::size_t(1) << 32)) {
        inverted = InvertedRows(X, rows, n);
        solver_settings.cache_bytes -= index_bytes;
    }
    SparseRowSamples<Index> samples(X, rows, n, std::move(inverted));
    // Large sparse problems go to the working-set solver: a sparse kernel
    // column is dear and, computed alone, leaves most cores waiting, while
    // its batches of rows keep them all busy. Dense columns are cheap enough
    // for the pair solver, which computes only the columns it needs. Only a
    // positive semi-definite kernel makes the dual convex, with one optimum
    // whatever the path; on an indefinite one the path decides where the
    // solve ends, so it stays libsvm's.
    if (n >= working_set_threshold && positive_semidefinite(kernel) &&
        WorkingSetSolver<SparseRowSamples<Index>>::working_set_size(
            n, solver_settings.cache_bytes) > 0) {
        WorkingSetSolver<SparseRowSamples<Index>> solver(std::move(samples), labels, upper_bounds,
                                                         kernel, solver_settings);
        return solver.solve();
    }
    DualSolver<SparseRowSamples<Index>> solver(std::move(samples), labels, upper_bounds, kernel,
                                               solver_settings);
    return solver.solve();
}

template DualSolution solve_svc_dual_sparse(const CsrMatrixView<std::int32_t>&, const std::int64_t*,
                                            std::size_t, const double*, const double*,
                                            const SvcKernelParameters&, const DualSolverSettings&);
template DualSolution solve_svc_dual_sparse(const CsrMatrixView<std::int64_t>&, const std::int64_t*,
                                            std::size_t, const double*, const double*,
                                            const SvcKernelParameters&, const DualSolverSettings&);
