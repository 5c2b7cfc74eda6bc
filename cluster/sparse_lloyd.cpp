#include "cluster/sparse_lloyd.h"

#include <algorithm>
#include <numeric>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cluster/sparse_assignment.h"
#include "core/interruption.h"

namespace {

// Most bands of features a cluster's sums are split into, so that a large
// cluster spreads over several tasks. A band's entries are found by binary
// search, so only with sorted indices; the band of an entry never changes
// which sum it joins, nor where in that sum's row order, so bands leave every
// value unchanged.
std::size_t most_bands(const CompressedMatrix& X, bool sorted) {
    if (!sorted) return 1;
    return std::clamp<std::size_t>(X.minor / 4096, 1, 8);
}

// Row lists of the clusters: rows[starts[c] ... starts[c + 1]) are the rows
// labelled c, in row order.
struct ClusterRows {
    std::vector<std::size_t> rows;
    std::vector<std::size_t> starts;
};

void list_rows(const int* labels, std::size_t n, std::size_t k, ClusterRows& lists) {
    lists.starts.assign(k + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++lists.starts[static_cast<std::size_t>(labels[i]) + 1];
    std::partial_sum(lists.starts.begin(), lists.starts.end(), lists.starts.begin());
    std::vector<std::size_t> next(lists.starts.begin(), lists.starts.end() - 1);
    lists.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) lists.rows[next[static_cast<std::size_t>(labels[i])]++] = i;
}

// The k x m sums and k weights of the labelled rows.
struct TotalsView {
    double* sums;
    double* weights;
};

void add_cluster_rows(const CompressedMatrix& X, const double* sample_weight, const int* labels,
                      std::size_t k, std::size_t bands_at_most, ClusterRows& lists,
                      TotalsView totals) {
    const std::size_t n = X.major;
    const std::size_t m = X.minor;
    list_rows(labels, n, k, lists);
    for (std::size_t c = 0; c < k; ++c) {
        double weight = 0.0;
        for (std::size_t r = lists.starts[c]; r < lists.starts[c + 1]; ++r) {
            weight += sample_weight == nullptr ? 1.0 : sample_weight[lists.rows[r]];
        }
        totals.weights[c] = weight;
    }
    // A cluster of twice the average rows or more takes that many bands: the
    // searches cost each band a pass over the cluster's rows.
    std::vector<std::size_t> task_clusters;
    std::vector<std::size_t> task_bands;
    std::vector<std::size_t> cluster_bands(k);
    for (std::size_t c = 0; c < k; ++c) {
        const std::size_t rows = lists.starts[c + 1] - lists.starts[c];
        cluster_bands[c] = std::clamp<std::size_t>(n == 0 ? 1 : rows * k / n, 1, bands_at_most);
        for (std::size_t band = 0; band < cluster_bands[c]; ++band) {
            task_clusters.push_back(c);
            task_bands.push_back(band);
        }
    }
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        using Index = std::remove_cv_t<std::remove_pointer_t<decltype(indices)>>;
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, task_clusters.size(), 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                for (std::size_t task = range.begin(); task != range.end(); ++task) {
                    check_interruption();
                    const std::size_t c = task_clusters[task];
                    const std::size_t band = task_bands[task];
                    const std::size_t bands = cluster_bands[c];
                    const Index first = static_cast<Index>(band * m / bands);
                    const Index last = static_cast<Index>((band + 1) * m / bands);
                    double* sum = totals.sums + c * m;
                    std::fill(sum + first, sum + last, 0.0);
                    for (std::size_t r = lists.starts[c]; r < lists.starts[c + 1]; ++r) {
                        const std::size_t i = lists.rows[r];
                        const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
                        const Index* begin = indices + offsets[i];
                        const Index* end = indices + offsets[i + 1];
                        if (bands > 1) {
                            begin = std::lower_bound(begin, end, first);
                            end = std::lower_bound(begin, end, last);
                        }
                        for (const Index* entry = begin; entry != end; ++entry) {
                            const auto t = entry - indices;
                            sum[static_cast<std::size_t>(*entry)] +=
                                static_cast<double>(values[t]) * weight;
                        }
                    }
                }
            });
    });
}

std::vector<std::size_t> largest_first(const std::vector<double>& distances, std::size_t count) {
    std::vector<std::size_t> order(distances.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count),
                      order.end(), [&](std::size_t a, std::size_t b) {
                          return distances[a] > distances[b] ||
                                 (distances[a] == distances[b] && a < b);
                      });
    order.resize(count);
    return order;
}

// scikit-learn's relocation of empty clusters (_relocate_empty_clusters_
// sparse): each takes one of the rows farthest from the centres they were
// assigned to, farthest first, moved out of its cluster's sums.
void relocate_empty_clusters(const CompressedMatrix& X, const double* sample_weight,
                             const FeatureMajorCentres& centres, const int* labels,
                             TotalsView totals, const SparseLloydHooks& hooks) {
    const std::size_t k = centres.k;
    const std::size_t m = X.minor;
    std::vector<std::size_t> empty;
    for (std::size_t c = 0; c < k; ++c) {
        if (totals.weights[c] == 0.0) empty.push_back(c);
    }
    if (empty.empty()) return;
    std::vector<double> distances(X.major);
    sparse_labelled_distances(X, centres, labels, distances.data());
    // More clusters than distinct rows: nothing is worth moving.
    if (*std::max_element(distances.begin(), distances.end()) == 0.0) return;
    const std::vector<std::size_t> farthest = hooks.farthest
                                                  ? hooks.farthest(distances, empty.size())
                                                  : largest_first(distances, empty.size());
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        for (std::size_t e = 0; e < empty.size(); ++e) {
            const std::size_t cluster = empty[e];
            const std::size_t row = farthest[e];
            const double weight = sample_weight == nullptr ? 1.0 : sample_weight[row];
            const std::size_t previous = static_cast<std::size_t>(labels[row]);
            for (auto t = offsets[row]; t < offsets[row + 1]; ++t) {
                const std::size_t f = static_cast<std::size_t>(indices[t]);
                const double value = static_cast<double>(values[t]) * weight;
                totals.sums[previous * m + f] -= value;
                totals.sums[cluster * m + f] = value;
            }
            totals.weights[cluster] = weight;
            totals.weights[previous] -= weight;
        }
    });
}

// scikit-learn's _average_centers: sums times the reciprocal weight, and a
// cluster still empty placed where the heaviest one is at that moment of
// the pass in cluster order.
void average_centres(TotalsView totals, std::size_t k, std::size_t m) {
    const std::size_t heaviest = static_cast<std::size_t>(
        std::max_element(totals.weights, totals.weights + k) - totals.weights);
    for (std::size_t c = 0; c < k; ++c) {
        double* centre = totals.sums + c * m;
        if (totals.weights[c] > 0.0) {
            const double scale = 1.0 / totals.weights[c];
            for (std::size_t f = 0; f < m; ++f) centre[f] *= scale;
        } else {
            const double* source = totals.sums + heaviest * m;
            std::copy(source, source + m, centre);
        }
    }
}

}  // namespace

ClusterTotals sparse_cluster_totals(const CompressedMatrix& X, const double* sample_weight,
                                    const int* labels, std::size_t k) {
    ClusterTotals totals;
    totals.sums.resize(k * X.minor);
    totals.weights.resize(k);
    ClusterRows lists;
    add_cluster_rows(X, sample_weight, labels, k, most_bands(X, has_sorted_indices(X)), lists,
                     TotalsView{totals.sums.data(), totals.weights.data()});
    return totals;
}

SparseLloydRun sparse_lloyd(const CompressedMatrix& X, const double* sample_weight, double* centres,
                            std::size_t k, std::size_t max_iter, double tol,
                            const SparseLloydHooks& hooks) {
    const std::size_t n = X.major;
    const std::size_t m = X.minor;
    const std::size_t bands = most_bands(X, has_sorted_indices(X));
    FeatureMajorCentres current = feature_major_centres(centres, k, m);
    SparseLloydRun run;
    run.labels.resize(n);
    std::vector<int> previous(n);
    std::vector<double> weights(k);
    const TotalsView totals{centres, weights.data()};
    ClusterRows lists;
    bool settled = false;
    std::size_t iteration = 0;
    for (; iteration < max_iter; ++iteration) {
        sparse_assign(X, sample_weight, current, run.labels.data(), false);
        if (hooks.iteration) {
            hooks.iteration(iteration,
                            sparse_labelled_inertia(X, sample_weight, current, run.labels.data()));
        }
        add_cluster_rows(X, sample_weight, run.labels.data(), k, bands, lists, totals);
        relocate_empty_clusters(X, sample_weight, current, run.labels.data(), totals, hooks);
        average_centres(totals, k, m);
        const double shift = replace_centres(current, centres);
        // Unchanged labels are a fixed point whatever the tolerance.
        if (iteration > 0 && run.labels == previous) {
            settled = true;
            if (hooks.settled) hooks.settled(iteration);
            break;
        }
        if (shift <= tol) {
            if (hooks.within_tolerance) hooks.within_tolerance(iteration, shift, tol);
            break;
        }
        previous.swap(run.labels);
    }
    run.iterations = std::min(iteration + 1, max_iter);
    // Without settled labels, those of the returned centres.
    if (!settled) sparse_assign(X, sample_weight, current, run.labels.data(), false);
    run.inertia = sparse_labelled_inertia(X, sample_weight, current, run.labels.data());
    return run;
}
