/*
 * Fills rows of label-signed kernel values for a batch of query samples. The work is a grid of
 * queries by sample blocks, flattened into one task index. Each task forms one query's inner
 * products with one block, applies the kernel and writes its own slice of that query's row, while
 * its scratch space belongs to the running thread.
 */
#include "svm/kernel_rows.h"

#include <algorithm>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "svm/sparse_samples.h"

// Each row needs room for all n samples, and rows must not overlap because tasks write them
// concurrently. A query listed twice is simply computed twice.
template <class Samples>
void compute_kernel_rows(const Samples& samples, const SvcKernelParameters& kernel,
                         const double* labels, const std::size_t* queries, std::size_t count,
                         CachedKernelValue* const* rows) {
    const std::size_t n = samples.count();
    if (n == 0 || count == 0) return;
    // Rounds up so that a partial block counts: 5000 samples make 3 blocks, the last holding 904.
    const std::size_t blocks = (n + kernel_row_block - 1) / kernel_row_block;
    // A workspace only holds the last query it loaded; which thread runs
    // which task never changes a value.
    tbb::enumerable_thread_specific<typename Samples::Workspace> workspaces(
        [&samples]() { return samples.make_workspace(); });
    // One allocation per thread serves as two halves, products first and norms second. Every task
    // overwrites the part it uses, so nothing carries over.
    tbb::enumerable_thread_specific<std::vector<double>> buffers(
        []() { return std::vector<double>(2 * kernel_row_block); });
    // Tasks run block by block, so that the tasks one thread takes in a row
    // read the same block of samples, which then stays in its core's cache.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count * blocks),
        [&](const tbb::blocked_range<std::size_t>& range) {
            typename Samples::Workspace& workspace = workspaces.local();
            double* inner = buffers.local().data();
            double* norms = inner + kernel_row_block;
            for (std::size_t task = range.begin(); task != range.end(); ++task) {
                // With 3 queries, task 7 is query 1 on block 2, which starts at sample 4096. Tasks
                // 6, 7 and 8 share that block.
                const std::size_t r = task % count;
                const std::size_t k = queries[r];
                const std::size_t begin = (task / count) * kernel_row_block;
                const std::size_t end = std::min(n, begin + kernel_row_block);
                const std::size_t size = end - begin;
                samples.block_products(k, begin, end, workspace, inner);
                for (std::size_t t = 0; t < size; ++t) {
                    norms[t] = samples.squared_norm(begin + t);
                }
                apply_kernel(kernel, samples.squared_norm(k), norms, inner, size);
                const double label = labels[k];
                CachedKernelValue* out = rows[r] + begin;
                for (std::size_t t = 0; t < size; ++t) {
                    // The product is formed in double and narrowed once, on storing.
                    out[t] = static_cast<CachedKernelValue>(label * labels[begin + t] * inner[t]);
                }
            }
        });
}

// The template body is visible only here, so a further sample or index type needs its own
// instantiation or callers fail to link.
template void compute_kernel_rows(const SparseRowSamples<std::int32_t>&, const SvcKernelParameters&,
                                  const double*, const std::size_t*, std::size_t,
                                  CachedKernelValue* const*);
template void compute_kernel_rows(const SparseRowSamples<std::int64_t>&, const SvcKernelParameters&,
                                  const double*, const std::size_t*, std::size_t,
                                  CachedKernelValue* const*);
