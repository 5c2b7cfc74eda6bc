/*
 * Turns the per-pair outputs of a one-vs-one classifier into per-class results, either votes with
 * tie-breaking scores or coupled probabilities. Both paths walk the pairs with the same nested
 * loop over i < j and a running pair index, so each input row must follow that order. For
 * probabilities, each sample gets a K x K matrix built from its pairs, and an iteration then
 * adjusts one class at a time until the optimality condition holds closely enough or the iteration
 * limit is reached.
 */
#include "svm/one_vs_one.h"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace {

// Keeping each r_ij off 0 and 1 keeps the diagonal of Q above zero when K >= 2, and the iteration
// divides by that diagonal.
constexpr double smallest_pairwise = 1e-7;

// The coupled probabilities of one sample; r is the K x K matrix of
// r_ij = P(i | i or j), Q and products are K x K and K scratch.
void couple_sample(const double* pairwise, std::size_t K, std::vector<double>& r,
                   std::vector<double>& Q, std::vector<double>& products, double* p) {
    std::size_t pair = 0;
    for (std::size_t i = 0; i < K; ++i) {
        for (std::size_t j = i + 1; j < K; ++j, ++pair) {
            const double r_ij =
                std::min(std::max(pairwise[pair], smallest_pairwise), 1.0 - smallest_pairwise);
            r[i * K + j] = r_ij;
            r[j * K + i] = 1.0 - r_ij;
        }
    }
    // Q_tt = sum_{j != t} r_jt^2, Q_tj = -r_jt r_tj.
    for (std::size_t t = 0; t < K; ++t) {
        p[t] = 1.0 / static_cast<double>(K);
        Q[t * K + t] = 0.0;
        for (std::size_t j = 0; j < K; ++j) {
            if (j == t) continue;
            Q[t * K + t] += r[j * K + t] * r[j * K + t];
            Q[t * K + j] = -r[j * K + t] * r[t * K + j];
        }
    }
    const std::size_t max_iterations = std::max<std::size_t>(100, K);
    // Scales with 1 / K, the mean size of a probability; four classes give 0.00125.
    const double tolerance = 0.005 / static_cast<double>(K);
    for (std::size_t iteration = 0; iteration < max_iterations; ++iteration) {
        // Q p and p'Q p are recomputed from p in each iteration, so rounding from the incremental
        // updates below does not build up across iterations.
        double pQp = 0.0;
        for (std::size_t t = 0; t < K; ++t) {
            products[t] = 0.0;
            for (std::size_t j = 0; j < K; ++j) products[t] += Q[t * K + j] * p[j];
            pQp += p[t] * products[t];
        }
        double largest_gap = 0.0;
        for (std::size_t t = 0; t < K; ++t) {
            largest_gap = std::max(largest_gap, std::fabs(products[t] - pQp));
        }
        // At the optimum every (Q p)_t equals p'Q p (the Lagrange condition).
        if (largest_gap < tolerance) break;
        for (std::size_t t = 0; t < K; ++t) {
            // For two classes with r_01 = 0.8, Q_00 = 0.04, (Q p)_0 = -0.06 and p'Q p = 0.09 at
            // the start. The first step is 3.75, taking p from (0.5, 0.5) to (4.25, 0.5) / 4.75,
            // about (0.895, 0.105), on the way to (0.8, 0.2).
            const double step = (pQp - products[t]) / Q[t * K + t];
            p[t] += step;
            // Renormalise p (and with it Q p and p'Q p) by 1 + step, which
            // keeps p on the simplex without a second pass.
            const double scale = 1.0 + step;
            // Needs products[t] from before the step, so it must come ahead of the loop that
            // overwrites products.
            pQp = (pQp + step * (step * Q[t * K + t] + 2.0 * products[t])) / (scale * scale);
            for (std::size_t j = 0; j < K; ++j) {
                // Row t of Q serves as column t here, which is valid because Q is symmetric.
                products[j] = (products[j] + step * Q[t * K + j]) / scale;
                p[j] /= scale;
            }
        }
    }
}

}  // namespace

void one_vs_one_votes(const std::vector<double>& decisions, std::size_t n, std::size_t classes,
                      std::vector<double>& votes, std::vector<double>& scores) {
    const std::size_t pairs = classes * (classes - 1) / 2;
    votes.assign(n * classes, 0.0);
    scores.assign(n * classes, 0.0);
    for (std::size_t s = 0; s < n; ++s) {
        const double* row = decisions.data() + s * pairs;
        double* sample_votes = votes.data() + s * classes;
        double* confidences = scores.data() + s * classes;
        std::size_t pair = 0;
        for (std::size_t i = 0; i < classes; ++i) {
            for (std::size_t j = i + 1; j < classes; ++j, ++pair) {
                sample_votes[row[pair] > 0.0 ? i : j] += 1.0;
                confidences[i] += row[pair];
                confidences[j] -= row[pair];
            }
        }
        for (std::size_t c = 0; c < classes; ++c) {
            const double sum = confidences[c];
            // Up to here confidences holds raw sums. One vote with a sum of 2 scores 1 + 2 / 9,
            // about 1.22, still below two votes with a sum of -2, about 1.78.
            confidences[c] = sample_votes[c] + sum / (3.0 * (std::fabs(sum) + 1.0));
        }
    }
}

std::vector<double> couple_pairwise_probabilities(const std::vector<double>& pairwise,
                                                  std::size_t n, std::size_t classes) {
    const std::size_t pairs = classes * (classes - 1) / 2;
    std::vector<double> probabilities(n * classes);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          // Scratch is allocated once per range and reused: couple_sample rewrites
                          // each entry before reading it, so nothing leaks from one sample into
                          // the next.
                          std::vector<double> r(classes * classes);
                          std::vector<double> Q(classes * classes);
                          std::vector<double> products(classes);
                          for (std::size_t s = range.begin(); s != range.end(); ++s) {
                              couple_sample(pairwise.data() + s * pairs, classes, r, Q, products,
                                            probabilities.data() + s * classes);
                          }
                      });
    return probabilities;
}
