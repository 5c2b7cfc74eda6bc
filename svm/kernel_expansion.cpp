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
            std::vector<double> values(std::min(support_block, support_count));
            for (std::size_t t = range.begin(); t < range.end(); ++t) {
                std::copy(intercepts, intercepts + outputs, out + t * outputs);
            }
            for (std::size_t begin = 0; begin < support_count; begin += support_block) {
                const std::size_t end = std::min(support_count, begin + support_block);
                const std::size_t block = end - begin;
                for (std::size_t t = range.begin(); t < range.end(); ++t) {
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
