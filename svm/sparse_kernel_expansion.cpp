/*
 * Adds up weighted kernel values of sparse samples against sparse support vectors, one block of
 * support vectors at a time. A first parallel pass writes the intercepts into out and computes the
 * sample norms. Then, for each block in turn, parallel tasks over the samples form the inner
 * products, turn them into kernel values and add them, weighted, to the sample's row of out. The
 * norms and the block's index are finished before the tasks that read them start, and a row of out
 * belongs to one task at a time, so no locks are needed.
 */
#include "svm/sparse_kernel_expansion.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "svm/kernel_expansion.h"

namespace {
// Samples per task, and support vectors per block (at most one block of the
// inverted index): a block's non-zeros stay in the second-level cache while
// the samples pass over them.
constexpr std::size_t sample_block = 32;
// For example, 1200 support vectors are handled as blocks of 512, 512 and 176.
constexpr std::size_t support_block = 512;
}  // namespace

// out must hold x.rows * outputs values; its previous contents are overwritten. Coefficients are
// laid out with the outputs of one support vector side by side. Without support vectors the block
// loop never runs and each row of out is just the intercepts.
template <class Index, class SupportIndex>
void sparse_kernel_expansion(const CsrMatrixView<Index>& x,
                             const CsrMatrixView<SupportIndex>& support_vectors,
                             const double* coefficients, const double* intercepts,
                             std::size_t outputs, const SvcKernelParameters& kernel, double* out) {
    const std::size_t support_count = support_vectors.rows;
    std::vector<double> support_norms(support_count);
    for (std::size_t s = 0; s < support_count; ++s) {
        support_norms[s] = sparse_squared_norm(support_vectors, s);
    }
    std::vector<double> sample_norms(x.rows);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, x.rows, sample_block),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t t = range.begin(); t < range.end(); ++t) {
                              std::copy(intercepts, intercepts + outputs, out + t * outputs);
                              sample_norms[t] = sparse_squared_norm(x, t);
                          }
                      });
    // Past one task of samples, each block of support vectors is indexed by
    // feature, so that a sample meets only the non-zeros it shares with
    // them; a few samples gather instead. The bits are the same.
    const bool inverted = x.rows > sample_block;
    std::vector<std::int64_t> block_rows(std::min(support_block, support_count));
    // Blocks run one after another, not in parallel: they all add to the same rows of out, and the
    // ascending order fixes the order of summation.
    for (std::size_t begin = 0; begin < support_count; begin += support_block) {
        const std::size_t end = std::min(support_count, begin + support_block);
        const std::size_t block = end - begin;
        for (std::size_t s = 0; s < block; ++s)
            block_rows[s] = static_cast<std::int64_t>(begin + s);
        const InvertedRows index =
            inverted ? InvertedRows(support_vectors, block_rows.data(), block) : InvertedRows();
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, x.rows, sample_block),
            [&](const tbb::blocked_range<std::size_t>& range) {
                // Buffers belong to the task, so tasks share only read-only data. The dense sample
                // is needed only when gathering and is otherwise created with size 0.
                std::vector<double> values(block);
                ScatteredSample sample(inverted ? 0 : x.columns);
                // The same row numbers again, since sparse_dots takes std::size_t where
                // InvertedRows takes std::int64_t.
                std::vector<std::size_t> rows(block_rows.begin(), block_rows.begin() + block);
                for (std::size_t t = range.begin(); t < range.end(); ++t) {
                    if (inverted) {
                        index.inner_products(x, t, values.data());
                    } else {
                        sample.load(x, t);
                        sparse_dots(support_vectors, rows.data(), block, sample.values(),
                                    values.data());
                    }
                    // values is indexed from the start of the block, so the norms, and below them
                    // the coefficients, are shifted by begin.
                    apply_kernel(kernel, sample_norms[t], support_norms.data() + begin,
                                 values.data(), block);
                    add_weighted_values(values.data(), block, coefficients + begin * outputs,
                                        outputs, out + t * outputs);
                }
            });
    }
}

// The template body lives in this source file, so each pairing of 32-bit and 64-bit indices that
// callers use has to be instantiated here; another index type would fail to link.
template void sparse_kernel_expansion(const CsrMatrixView<std::int32_t>&,
                                      const CsrMatrixView<std::int32_t>&, const double*,
                                      const double*, std::size_t, const SvcKernelParameters&,
                                      double*);
template void sparse_kernel_expansion(const CsrMatrixView<std::int32_t>&,
                                      const CsrMatrixView<std::int64_t>&, const double*,
                                      const double*, std::size_t, const SvcKernelParameters&,
                                      double*);
template void sparse_kernel_expansion(const CsrMatrixView<std::int64_t>&,
                                      const CsrMatrixView<std::int32_t>&, const double*,
                                      const double*, std::size_t, const SvcKernelParameters&,
                                      double*);
template void sparse_kernel_expansion(const CsrMatrixView<std::int64_t>&,
                                      const CsrMatrixView<std::int64_t>&, const double*,
                                      const double*, std::size_t, const SvcKernelParameters&,
                                      double*);
