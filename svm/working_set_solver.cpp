#include "svm/working_set_solver.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/vector_clones.h"
#include "svm/kernel_rows.h"
#include "svm/pair_step.h"
#include "svm/sparse_samples.h"

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
// Largest and smallest working sets. A larger set needs fewer outer steps
// (each a pass over the gradient and a batch of rows) but more pair steps
// inside; below the smallest, the outer steps cost more than they save.
constexpr std::size_t largest_set = 1024;
constexpr std::size_t smallest_set = 64;
// A sub-problem is solved until its own violation drops to this fraction of
// where it started (or to tol): solving it further only polishes
// coefficients the next working set will move again.
constexpr double sub_problem_reduction = 0.1;
// Pair steps per sub-problem, in multiples of the set's size.
constexpr std::size_t sub_problem_steps = 100;
constexpr long long checkpoint_interval = 1024;
// Samples per task of the gradient update.
constexpr std::size_t gradient_block = 512;

// g[t] += change * row[t]: the row of a moved coefficient added to a block of
// the gradient, one sum per entry.
TARNBOK_VECTOR_CLONES void add_row(double* g, const CachedKernelValue* row, double change,
                                   std::size_t size) {
    for (std::size_t t = 0; t < size; ++t) g[t] += change * static_cast<double>(row[t]);
}

// Four rows in one pass, added in their order: the same sums as four calls
// of add_row.
TARNBOK_VECTOR_CLONES void add_four_rows(double* g, const CachedKernelValue* const* rows,
                                         const double* changes, std::size_t size) {
    const CachedKernelValue* r0 = rows[0];
    const CachedKernelValue* r1 = rows[1];
    const CachedKernelValue* r2 = rows[2];
    const CachedKernelValue* r3 = rows[3];
    const double c0 = changes[0], c1 = changes[1], c2 = changes[2], c3 = changes[3];
    for (std::size_t t = 0; t < size; ++t) {
        g[t] = (((g[t] + c0 * static_cast<double>(r0[t])) + c1 * static_cast<double>(r1[t])) +
                c2 * static_cast<double>(r2[t])) +
               c3 * static_cast<double>(r3[t]);
    }
}

// values[a] = -y G over I_up, -infinity elsewhere; returns their largest.
TARNBOK_VECTOR_CLONES double up_scan(const double* alphas, const double* g, const double* labels,
                                     const double* uppers, std::size_t m, double* values) {
    double largest = -infinity;
    for (std::size_t a = 0; a < m; ++a) {
        const bool up = labels[a] > 0 ? alphas[a] < uppers[a] : alphas[a] > 0.0;
        const double value = up ? -labels[a] * g[a] : -infinity;
        values[a] = value;
        largest = value > largest ? value : largest;
    }
    return largest;
}

// values[a] = -(gap^2) / curvature for samples of I_low whose gap to the up
// violation is positive, +infinity elsewhere; returns their smallest, and
// the largest y G over I_low in low_violation.
TARNBOK_VECTOR_CLONES double pair_scan(double up_violation, double diagonal_i, double label_i,
                                       const CachedKernelValue* row_i, const double* alphas,
                                       const double* g, const double* labels, const double* uppers,
                                       const double* diagonals, std::size_t m, double* values,
                                       double& low_violation) {
    double smallest = infinity;
    double largest_low = -infinity;
    for (std::size_t a = 0; a < m; ++a) {
        const bool low = labels[a] > 0 ? alphas[a] > 0.0 : alphas[a] < uppers[a];
        const double value = labels[a] * g[a];
        largest_low = low && value > largest_low ? value : largest_low;
        const double gap = up_violation + value;
        double curvature =
            diagonal_i + diagonals[a] - 2.0 * label_i * labels[a] * static_cast<double>(row_i[a]);
        curvature = curvature <= 0.0 ? pair_step_tau : curvature;
        const double decrease = low && gap > 0.0 ? -(gap * gap) / curvature : infinity;
        values[a] = decrease;
        smallest = decrease < smallest ? decrease : smallest;
    }
    low_violation = largest_low;
    return smallest;
}

// g[a] += row_i[a] change_i + row_j[a] change_j, then up_scan's values and
// largest on the new gradient.
TARNBOK_VECTOR_CLONES double step_and_scan(double* g, const CachedKernelValue* row_i,
                                           const CachedKernelValue* row_j, double change_i,
                                           double change_j, const double* alphas,
                                           const double* labels, const double* uppers,
                                           std::size_t m, double* values) {
    double largest = -infinity;
    for (std::size_t a = 0; a < m; ++a) {
        const double moved = g[a] + (static_cast<double>(row_i[a]) * change_i +
                                     static_cast<double>(row_j[a]) * change_j);
        g[a] = moved;
        const bool up = labels[a] > 0 ? alphas[a] < uppers[a] : alphas[a] > 0.0;
        const double value = up ? -labels[a] * moved : -infinity;
        values[a] = value;
        largest = value > largest ? value : largest;
    }
    return largest;
}

}  // namespace

template <class Samples>
std::size_t WorkingSetSolver<Samples>::working_set_size(std::size_t n, std::size_t cache_bytes) {
    std::size_t size = std::min(largest_set, n - n % 2);
    const std::size_t row_bytes = std::max<std::size_t>(n, 1) * sizeof(CachedKernelValue);
    while (size >= smallest_set) {
        // This set's sub-kernel and the last one's.
        const std::size_t sub_kernel_bytes = 2 * size * size * sizeof(CachedKernelValue);
        if (cache_bytes >= sub_kernel_bytes &&
            (cache_bytes - sub_kernel_bytes) / row_bytes >= size) {
            return size;
        }
        size /= 2;
    }
    return 0;
}

template <class Samples>
WorkingSetSolver<Samples>::WorkingSetSolver(Samples samples_, const double* labels,
                                            const double* upper_bounds,
                                            const SvcKernelParameters& kernel_,
                                            const DualSolverSettings& settings_)
    : kernel(kernel_),
      settings(settings_),
      n(samples_.count()),
      samples(std::move(samples_)),
      size(std::max<std::size_t>(working_set_size(n, settings_.cache_bytes),
                                 std::min<std::size_t>(n, 2))),
      y(labels, labels + n),
      upper(upper_bounds, upper_bounds + n),
      alpha(n, 0.0),
      gradient(n, -1.0),
      diagonal(n),
      chosen(n, 0),
      membership(n, 0),
      slot_of(n, none),
      ranking(n) {
    for (std::size_t k = 0; k < n; ++k) {
        double value = samples.squared_norm(k);
        const double norm = samples.squared_norm(k);
        apply_kernel(kernel, norm, &norm, &value, 1);
        diagonal[k] = value;
    }
    const std::size_t row_bytes = std::max<std::size_t>(n, 1) * sizeof(CachedKernelValue);
    const std::size_t sub_kernel_bytes = 2 * size * size * sizeof(CachedKernelValue);
    const std::size_t budget =
        settings.cache_bytes > sub_kernel_bytes ? settings.cache_bytes - sub_kernel_bytes : 0;
    slot_count = std::min(n, std::max(size, budget / row_bytes));
    // Pages are only touched when a row first lands in them.
    row_values.reset(new CachedKernelValue[slot_count * n]);
    slot_owner.assign(slot_count, none);
    slot_stamp.assign(slot_count, -1);
}

template <class Samples>
bool WorkingSetSolver<Samples>::in_up(std::size_t k) const {
    return y[k] > 0 ? alpha[k] < upper[k] : alpha[k] > 0.0;
}

template <class Samples>
bool WorkingSetSolver<Samples>::in_low(std::size_t k) const {
    return y[k] > 0 ? alpha[k] > 0.0 : alpha[k] < upper[k];
}

template <class Samples>
bool WorkingSetSolver<Samples>::select_working_set() {
    // ranking[k] = -y G; up_ranking and low_ranking mark the two sets.
    double up_violation = -infinity;
    double low_violation = -infinity;
    for (std::size_t k = 0; k < n; ++k) {
        const double value = -y[k] * gradient[k];
        ranking[k] = value;
        const bool up = in_up(k);
        const bool low = in_low(k);
        membership[k] = static_cast<unsigned char>((up ? 1 : 0) | (low ? 2 : 0));
        up_violation = up && value > up_violation ? value : up_violation;
        low_violation = low && -value > low_violation ? -value : low_violation;
    }
    if (!(up_violation + low_violation > settings.tol)) return false;

    // The newest half of the last set stays: its rows are cached, and its
    // samples were the largest violators a step ago.
    std::vector<std::size_t> kept(members.begin(),
                                  members.begin() + std::min(size / 2, members.size()));
    std::fill(chosen.begin(), chosen.end(), 0);
    for (std::size_t k : kept) chosen[k] = 1;
    const std::size_t wanted = size - kept.size();

    // Candidates: samples that form a violating pair with the extreme of the
    // other side, ranked by how far they violate.
    up_order.clear();
    low_order.clear();
    for (std::size_t k = 0; k < n; ++k) {
        const double value = ranking[k];
        if ((membership[k] & 1) && value + low_violation > 0.0) up_order.push_back(k);
        if ((membership[k] & 2) && up_violation - value > 0.0) low_order.push_back(k);
    }
    const std::size_t top = wanted + kept.size();
    auto take_top = [&](std::vector<std::size_t>& order, const auto& before) {
        if (top < order.size()) {
            std::nth_element(order.begin(), order.begin() + top, order.end(), before);
            order.resize(top);
        }
        std::sort(order.begin(), order.end(), before);
    };
    const double* values = ranking.data();
    // I_up by -y G descending, I_low by -y G ascending; ties by index.
    take_top(up_order, [values](std::size_t a, std::size_t b) {
        return values[a] > values[b] || (values[a] == values[b] && a < b);
    });
    take_top(low_order, [values](std::size_t a, std::size_t b) {
        return values[a] < values[b] || (values[a] == values[b] && a < b);
    });
    std::vector<std::size_t> picked;
    picked.reserve(size);
    std::size_t u = 0, l = 0;
    while (picked.size() < wanted && (u < up_order.size() || l < low_order.size())) {
        while (u < up_order.size() && chosen[up_order[u]]) ++u;
        if (u < up_order.size()) {
            chosen[up_order[u]] = 1;
            picked.push_back(up_order[u++]);
        }
        if (picked.size() >= wanted) break;
        while (l < low_order.size() && chosen[low_order[l]]) ++l;
        if (l < low_order.size()) {
            chosen[low_order[l]] = 1;
            picked.push_back(low_order[l++]);
        }
    }
    members = std::move(picked);
    kept_count = kept.size();
    members.insert(members.end(), kept.begin(), kept.end());
    return true;
}

template <class Samples>
void WorkingSetSolver<Samples>::load_rows() {
    ++outer_step;
    std::vector<std::size_t> missing;
    for (std::size_t k : members) {
        if (slot_of[k] != none) {
            slot_stamp[slot_of[k]] = outer_step;
        } else {
            missing.push_back(k);
        }
    }
    if (missing.empty()) return;
    // Free slots first, then the least recently used, ties by slot number.
    std::vector<std::size_t> available;
    for (std::size_t s = 0; s < slot_count; ++s) {
        if (slot_stamp[s] != outer_step) available.push_back(s);
    }
    std::sort(available.begin(), available.end(), [&](std::size_t a, std::size_t b) {
        return slot_stamp[a] < slot_stamp[b] || (slot_stamp[a] == slot_stamp[b] && a < b);
    });
    std::vector<CachedKernelValue*> rows(missing.size());
    for (std::size_t r = 0; r < missing.size(); ++r) {
        const std::size_t s = available[r];
        if (slot_owner[s] != none) slot_of[slot_owner[s]] = none;
        slot_owner[s] = missing[r];
        slot_of[missing[r]] = s;
        slot_stamp[s] = outer_step;
        rows[r] = row_values.get() + s * n;
    }
    compute_kernel_rows(samples, kernel, y.data(), missing.data(), missing.size(), rows.data());
}

template <class Samples>
void WorkingSetSolver<Samples>::build_sub_kernel() {
    const std::size_t m = members.size();
    // The kept members were the first of the last set, and the sub-kernel
    // between them is already known; Q is symmetric to the bit (every value
    // is formed from the unordered pair), so the kept rows' entries at the
    // new members are the new rows' entries at the kept ones.
    const std::size_t fresh = m - kept_count;
    const std::size_t previous_m = previous_members;
    std::swap(sub_kernel, previous_sub_kernel);
    sub_kernel.resize(m * m);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, 32),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t a = range.begin(); a != range.end(); ++a) {
                              CachedKernelValue* out = sub_kernel.data() + a * m;
                              if (a < fresh) {
                                  const CachedKernelValue* row =
                                      row_values.get() + slot_of[members[a]] * n;
                                  for (std::size_t b = 0; b < m; ++b) out[b] = row[members[b]];
                              } else {
                                  const CachedKernelValue* known =
                                      previous_sub_kernel.data() + (a - fresh) * previous_m;
                                  std::copy(known, known + kept_count, out + fresh);
                              }
                          }
                      });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(fresh, m, 32),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t a = range.begin(); a != range.end(); ++a) {
                              CachedKernelValue* out = sub_kernel.data() + a * m;
                              for (std::size_t b = 0; b < fresh; ++b)
                                  out[b] = sub_kernel[b * m + a];
                          }
                      });
    previous_members = m;
}

template <class Samples>
bool WorkingSetSolver<Samples>::solve_sub_problem(long long& iterations, long long limit) {
    const std::size_t m = members.size();
    local_alpha.resize(m);
    local_gradient.resize(m);
    local_y.resize(m);
    local_upper.resize(m);
    local_diagonal.resize(m);
    previous_alpha.resize(m);
    up_values.resize(m);
    low_values.resize(m);
    for (std::size_t a = 0; a < m; ++a) {
        const std::size_t k = members[a];
        local_alpha[a] = previous_alpha[a] = alpha[k];
        local_gradient[a] = gradient[k];
        local_y[a] = y[k];
        local_upper[a] = upper[k];
        local_diagonal[a] = diagonal[k];
    }
    double* la = local_alpha.data();
    double* lg = local_gradient.data();
    const double* ly = local_y.data();
    const double* lu = local_upper.data();
    const double* ld = local_diagonal.data();
    double* ups = up_values.data();
    double* lows = low_values.data();
    double stop = -1.0;
    const std::size_t step_cap = sub_problem_steps * m;
    // The step's gradient pass also scans for the next up violation.
    double up_violation = up_scan(la, lg, ly, lu, m, ups);
    for (std::size_t steps = 0; steps < step_cap; ++steps) {
        // i: the largest -y G over I_up (the first one on ties).
        std::size_t i = none;
        for (std::size_t a = 0; a < m; ++a) {
            if (ups[a] == up_violation) {
                i = a;
                break;
            }
        }
        if (i == none || up_violation == -infinity) break;
        // j: over I_low, the largest decrease along the pair's direction
        // (the first one on ties).
        const CachedKernelValue* row_i = sub_kernel.data() + i * m;
        double low_violation = -infinity;
        const double best_decrease = pair_scan(up_violation, ld[i], ly[i], row_i, la, lg, ly, lu,
                                               ld, m, lows, low_violation);
        std::size_t j = none;
        if (best_decrease < 0.0) {
            for (std::size_t a = 0; a < m; ++a) {
                if (lows[a] == best_decrease) {
                    j = a;
                    break;
                }
            }
        }
        const double gap = up_violation + low_violation;
        if (stop < 0.0) stop = std::max(settings.tol, sub_problem_reduction * gap);
        if (j == none || !(gap > stop)) break;
        if (iterations >= limit) return false;
        if (settings.checkpoint && iterations % checkpoint_interval == 0) settings.checkpoint();
        ++iterations;

        const CachedKernelValue* row_j = sub_kernel.data() + j * m;
        const double old_i = la[i];
        const double old_j = la[j];
        double new_i, new_j;
        pair_step(ly[i], ly[j], old_i, old_j, lg[i], lg[j], lu[i], lu[j], ld[i], ld[j], row_i[j],
                  new_i, new_j);
        la[i] = new_i;
        la[j] = new_j;
        up_violation =
            step_and_scan(lg, row_i, row_j, new_i - old_i, new_j - old_j, la, ly, lu, m, ups);
    }
    return true;
}

template <class Samples>
void WorkingSetSolver<Samples>::update_gradient() {
    std::vector<const CachedKernelValue*> rows;
    std::vector<double> changes;
    for (std::size_t a = 0; a < members.size(); ++a) {
        const std::size_t k = members[a];
        alpha[k] = local_alpha[a];
        const double change = local_alpha[a] - previous_alpha[a];
        if (change == 0.0) continue;
        rows.push_back(row_values.get() + slot_of[k] * n);
        changes.push_back(change);
    }
    if (rows.empty()) return;
    const std::size_t blocks = (n + gradient_block - 1) / gradient_block;
    // Each entry adds the moved rows in the working set's order.
    tbb::parallel_for(std::size_t(0), blocks, [&](std::size_t b) {
        const std::size_t begin = b * gradient_block;
        const std::size_t count = std::min(n, begin + gradient_block) - begin;
        const CachedKernelValue* four[4];
        std::size_t r = 0;
        for (; r + 4 <= rows.size(); r += 4) {
            for (std::size_t q = 0; q < 4; ++q) four[q] = rows[r + q] + begin;
            add_four_rows(gradient.data() + begin, four, changes.data() + r, count);
        }
        for (; r < rows.size(); ++r) {
            add_row(gradient.data() + begin, rows[r] + begin, changes[r], count);
        }
    });
}

template <class Samples>
double WorkingSetSolver<Samples>::compute_rho() const {
    return dual_intercept(n, y, gradient, [&](std::size_t k) {
        if (alpha[k] >= upper[k]) return BoxSide::upper;
        return alpha[k] <= 0.0 ? BoxSide::lower : BoxSide::free;
    });
}

template <class Samples>
DualSolution WorkingSetSolver<Samples>::solve() {
    DualSolution solution;
    if (n == 0) return solution;
    const long long limit = pair_step_limit(n, settings.max_iter);
    long long iterations = 0;
    bool within_limit = true;
    while (within_limit && select_working_set()) {
        if (settings.checkpoint) settings.checkpoint();
        load_rows();
        build_sub_kernel();
        const long long before = iterations;
        within_limit = solve_sub_problem(iterations, limit);
        update_gradient();
        // No pair of the set could move although the whole problem still
        // violates by more than tol: rounding has stalled the solve.
        if (within_limit && iterations == before) break;
    }
    solution.hit_iteration_limit = !within_limit;
    solution.iterations = iterations;
    solution.rho = compute_rho();
    solution.alphas = alpha;
    double objective = 0.0;
    for (std::size_t k = 0; k < n; ++k) objective += alpha[k] * (gradient[k] - 1.0);
    solution.objective = objective / 2.0;
    return solution;
}

template class WorkingSetSolver<SparseRowSamples<std::int32_t>>;
template class WorkingSetSolver<SparseRowSamples<std::int64_t>>;
