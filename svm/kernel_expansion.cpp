/*
 * Computes decision values by adding weighted kernel values onto the intercepts. The support
 * vectors are copied once into feature-major form, which the parallel tasks only read; each task
 * writes the output rows of its own samples and has its own buffer. Inside a task, each block of
 * support vectors goes through inner products, apply_kernel in place and weighted accumulation,
 * with blocks taken in ascending order.
 */
#include "svm/kernel_expansion.h"

#include <algorithm>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "svm/kernels.h"

namespace {
// Samples per task, and support vectors per block: a block's features
// (support_block x dimension doubles) stay in the second-level cache while
// every sample of the task passes over them.
constexpr std::size_t sample_block = 32;
constexpr std::size_t support_block = 512;
// add_weighted_values of one output for four samples: four independent
// sums, each over s in index order, instead of one chain of additions.
void add_weighted_values_of_four(const double* const values[4], std::size_t count,
                                 const double* weights, double* decisions) {
    // Starting from the stored decisions continues the chain from the intercept and earlier
    // blocks. Summing a block from zero and adding it afterwards could round differently from
    // add_weighted_values.
    double s0 = decisions[0], s1 = decisions[1], s2 = decisions[2], s3 = decisions[3];
    for (std::size_t s = 0; s < count; ++s) {
        const double weight = weights[s];
        s0 += values[0][s] * weight;
        s1 += values[1][s] * weight;
        s2 += values[2][s] * weight;
        s3 += values[3][s] * weight;
    }
    decisions[0] = s0;
    decisions[1] = s1;
    decisions[2] = s2;
    decisions[3] = s3;
}
}  // namespace

void kernel_expansion(const double* x, std::size_t count, const double* support_vectors,
                      std::size_t support_count, std::size_t dimension, const double* coefficients,
                      const double* intercepts, std::size_t outputs,
                      const SvcKernelParameters& kernel, double* out) {
    const FeatureMajorSamples support(support_vectors, support_count, dimension);
    std::vector<double> support_norms(support_count);
    for (std::size_t s = 0; s < support_count; ++s) support_norms[s] = support.squared_norm(s);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, sample_block),
        [&](const tbb::blocked_range<std::size_t>& range) {
            // One row of the buffer holds one sample's kernel values for a block: 300 support
            // vectors need 4 * 300 doubles. With no support vectors the block loop is skipped and
            // out keeps the intercepts.
            const std::size_t width = std::min(support_block, support_count);
            std::vector<double> values(4 * width);
            for (std::size_t t = range.begin(); t < range.end(); ++t) {
                // This has to precede the block loop, because every accumulation below adds to
                // what out already holds.
                std::copy(intercepts, intercepts + outputs, out + t * outputs);
            }
            // 1200 support vectors give the blocks [0, 512), [512, 1024) and [1024, 1200). All
            // samples of the task finish one block before the next is read.
            for (std::size_t begin = 0; begin < support_count; begin += support_block) {
                const std::size_t end = std::min(support_count, begin + support_block);
                const std::size_t block = end - begin;
                // Four samples at a time read the block's features once.
                std::size_t t = range.begin();
                for (; t + 4 <= range.end(); t += 4) {
                    const double* const samples[4] = {x + t * dimension, x + (t + 1) * dimension,
                                                      x + (t + 2) * dimension,
                                                      x + (t + 3) * dimension};
                    // Rows stay width apart even for a shorter last block, where only the first
                    // block entries of each are used.
                    double* const rows[4] = {values.data(), values.data() + width,
                                             values.data() + 2 * width, values.data() + 3 * width};
                    support.inner_products_of_four(samples, begin, end, rows);
                    for (std::size_t q = 0; q < 4; ++q) {
                        apply_kernel(kernel, dot_product(samples[q], samples[q], dimension),
                                     support_norms.data() + begin, rows[q], block);
                    }
                    // With one output the four decisions lie side by side at out + t, as the
                    // four-sample routine requires; with more they are outputs apart and each
                    // sample is added separately.
                    if (outputs == 1) {
                        add_weighted_values_of_four(rows, block, coefficients + begin, out + t);
                        continue;
                    }
                    for (std::size_t q = 0; q < 4; ++q) {
                        add_weighted_values(rows[q], block, coefficients + begin * outputs, outputs,
                                            out + (t + q) * outputs);
                    }
                }
                // Takes the up to three samples left over, such as the last 2 of 30. Their sums
                // run in the same order as in the groups of four, so it does not matter where the
                // range was split.
                for (; t < range.end(); ++t) {
                    const double* sample = x + t * dimension;
                    support.inner_products(sample, begin, end, values.data());
                    apply_kernel(kernel, dot_product(sample, sample, dimension),
                                 support_norms.data() + begin, values.data(), block);
                    add_weighted_values(values.data(), block, coefficients + begin * outputs,
                                        outputs, out + t * outputs);
                }
            }
        });
}
