/*
 * Reads X in blocks of rows, in parallel, and reduces them to weighted means, the Gram matrix of
 * the centred rows, and residual products, or writes the centred columns out whole. partition_rows
 * fixes the blocks and their grouping into chunks; for_each_chunk passes a callback one block
 * together with the index of the chunk whose buffers it may write. The summing callbacks copy
 * their rows, centre and scale them and add to the chunk's totals, which are then added up in
 * chunk order. Offsets from centred_offsets or the one-pass centred_gram feed the residual and
 * column routines, which need the same problem. None of these functions calls
 * check_centred_problem, so validation is a separate first step for the caller.
 */
#include "linear/centred_products.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <cblas.h>
#include <tbb/parallel_for.h>

#include "core/interruption.h"

namespace {

// Blocks of at most 128 KiB of gathered values, in whole groups of 8 rows:
// a block and the copy BLAS packs of it stay in a core's cache, and the
// buffers of the blocks in flight stay far below the size of X.
constexpr std::size_t kBlockValues = std::size_t{1} << 14;
// Caps narrow problems: with p = 2 the value budget alone would allow 8192 rows.
constexpr std::size_t kMaxBlockRows = 1024;
// Bounds how many sets of chunk buffers exist at once, whatever the number of threads.
constexpr std::size_t kMaxChunks = 16;
// The chunks' p x p buffers stay below X's size over this.
constexpr std::size_t kBufferShare = 20;

struct RowPartition {
    std::size_t rows_per_block = 8;
    std::size_t blocks = 0;
    std::size_t chunks = 0;

    // Chunk c owns the blocks from first_block(c) up to, not including, first_block(c + 1). With 7
    // blocks in 3 chunks the bounds are 0, 2, 4 and 7. It divides by chunks, which is 0 when n is
    // 0; the parallel loop then has no chunk to ask about.
    std::size_t first_block(std::size_t chunk) const { return chunk * blocks / chunks; }
    std::size_t block_begin(std::size_t block) const { return block * rows_per_block; }
};

// For n = 100000 and p = 100 the budget gives 163 rows, rounded down to 160, hence 625 blocks; the
// buffers allow 100000 / 2000 = 50 chunks, cut to 16. The thread count must stay out of this
// computation: the grouping decides the order of the additions and so their rounding.
RowPartition partition_rows(std::size_t n, std::size_t p) {
    RowPartition partition;
    const std::size_t rows = std::min(kMaxBlockRows, kBlockValues / std::max<std::size_t>(p, 1));
    // For p above 2048 the budget yields fewer than 8 rows, which rounds to 0; the floor of 8
    // keeps blocks from being empty.
    partition.rows_per_block = std::max<std::size_t>(8, rows / 8 * 8);
    partition.blocks = (n + partition.rows_per_block - 1) / partition.rows_per_block;
    const std::size_t affordable = n / (kBufferShare * std::max<std::size_t>(p, 1));
    // A small X still gets one chunk, and there are no more chunks than blocks, so no chunk is
    // left without work.
    partition.chunks =
        std::min(partition.blocks, std::max<std::size_t>(1, std::min(kMaxChunks, affordable)));
    return partition;
}

// A bare cast would turn a count above INT_MAX into a different number, so such counts throw
// before BLAS sees them.
int blas_count(std::size_t count) {
    if (count > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument("too many rows or columns for 32-bit BLAS counts");
    }
    return static_cast<int>(count);
}

// Runs block(chunk, begin, end) for every block of every chunk, the chunks in
// parallel and each chunk's blocks in order.
template <class Block>
void for_each_chunk(const RowPartition& partition, std::size_t n, Block&& block) {
    // Chunks may overlap in time and finish in any order, so the callback may write shared state
    // only in the slot of its own chunk.
    tbb::parallel_for(std::size_t(0), partition.chunks, [&](std::size_t chunk) {
        const std::size_t last = partition.first_block(chunk + 1);
        for (std::size_t b = partition.first_block(chunk); b < last; ++b) {
            // Checked per block rather than per chunk, so a long chunk does not delay the response
            // to an interruption.
            check_interruption();
            const std::size_t begin = partition.block_begin(b);
            // The last block is cut at n: with n = 1000 and 160 rows per block, block 6 covers
            // rows 960 to 999.
            block(chunk, begin, std::min(n, begin + partition.rows_per_block));
        }
    });
}

// Rows [begin, end) of X, sample-major: feature j of sample begin + r at
// A[r * p + j]. Read row by row, so C-order X is copied contiguously.
void read_rows(const StridedMatrix& X, std::size_t begin, std::size_t end, double* A) {
    const std::size_t p = X.m;
    // With adjacent values a row can be copied in one go; the general path below steps by
    // column_stride for each value.
    if (rows_are_contiguous(X)) {
        for (std::size_t r = begin; r < end; ++r) {
            const double* row = reinterpret_cast<const double*>(
                X.data + static_cast<std::ptrdiff_t>(r) * X.row_stride);
            std::copy(row, row + p, A + (r - begin) * p);
        }
        return;
    }
    for (std::size_t r = begin; r < end; ++r) {
        const char* row = X.data + static_cast<std::ptrdiff_t>(r) * X.row_stride;
        double* out = A + (r - begin) * p;
        for (std::size_t j = 0; j < p; ++j) {
            // Strides are in bytes and may leave a value off a double boundary; memcpy reads it
            // without needing alignment.
            std::memcpy(out + j, row + static_cast<std::ptrdiff_t>(j) * X.column_stride,
                        sizeof(double));
        }
    }
}

// The targets of rows [begin, end), centred and weighted: target t of sample
// begin + r at Y[r + t * ld].
void centred_targets(const CentredProblem& problem, const CentredOffsets& offsets,
                     std::size_t begin, std::size_t end, const double* roots, double* Y,
                     std::size_t ld) {
    for (std::size_t t = 0; t < problem.k; ++t) {
        for (std::size_t r = 0; r < end - begin; ++r) {
            // The offset comes off before the root is applied, giving √s (y − ȳ). This also turns
            // the row-major targets into columns, so that BLAS can take one target as a contiguous
            // vector.
            const double value = problem.targets[(begin + r) * problem.k + t] - offsets.targets[t];
            Y[r + t * ld] = roots == nullptr ? value : value * roots[r];
        }
    }
}

// Returns an empty vector for an unweighted problem, which callers read as a factor of one. The
// root is used because the products multiply a row by itself: a weight of 4 scales the row by 2,
// and 2 · 2 restores the 4. Weights must be non-negative, as check_centred_problem demands.
std::vector<double> weight_roots(const CentredProblem& problem, std::size_t begin,
                                 std::size_t end) {
    if (problem.sample_weight == nullptr) return {};
    std::vector<double> roots(end - begin);
    for (std::size_t r = 0; r < roots.size(); ++r) {
        roots[r] = std::sqrt(problem.sample_weight[begin + r]);
    }
    return roots;
}

// Rows [begin, end) of the centred, weighted problem: Z sample-major into A
// (the p x rows column-major matrix Zᵀ of the block), the targets into Y
// (leading dimension rows).
void centred_rows(const CentredProblem& problem, const CentredOffsets& offsets, std::size_t begin,
                  std::size_t end, double* A, double* Y) {
    const std::size_t p = problem.X.m;
    read_rows(problem.X, begin, end, A);
    const std::vector<double> roots = weight_roots(problem, begin, end);
    const double* mean = offsets.features.data();
    for (std::size_t r = 0; r < end - begin; ++r) {
        double* row = A + r * p;
        // Only the features skip this step without an intercept. The targets below have their
        // offset subtracted regardless, so offsets.targets must then hold k zeros, as
        // centred_offsets returns them.
        if (problem.fit_intercept) {
            for (std::size_t j = 0; j < p; ++j) row[j] -= mean[j];
        }
        if (!roots.empty()) {
            for (std::size_t j = 0; j < p; ++j) row[j] *= roots[r];
        }
    }
    centred_targets(problem, offsets, begin, end, roots.empty() ? nullptr : roots.data(), Y,
                    end - begin);
}

// The length comes from total, so addend must hold at least as many values.
void add_into(std::vector<double>& total, const std::vector<double>& addend) {
    for (std::size_t i = 0; i < total.size(); ++i) total[i] += addend[i];
}

}  // namespace

// Targets may be null when X has no samples. Weights that are all zero pass here; the functions
// that compute means refuse them once they have the sum.
void check_centred_problem(const CentredProblem& problem) {
    if (problem.k == 0) throw std::invalid_argument("y must hold at least one target");
    if (problem.X.n > 0 && problem.targets == nullptr) {
        throw std::invalid_argument("y must hold one row per sample of X");
    }
    // Called only for the exception; the converted counts are not needed here.
    blas_count(problem.X.n);
    blas_count(problem.X.m);
    if (problem.sample_weight != nullptr) {
        for (std::size_t i = 0; i < problem.X.n; ++i) {
            // Written as a negated comparison so that NaN, which fails every ordering test, is
            // refused along with negative weights; isfinite then catches infinity.
            if (!(problem.sample_weight[i] >= 0.0) || !std::isfinite(problem.sample_weight[i])) {
                throw std::invalid_argument("sample weights must be finite and non-negative");
            }
        }
    }
}

// Sums s·x, s·y and s per chunk, then divides the totals. Values 1 and 3 with weights 1 and 3 sum
// to 10 over a weight of 4, a mean of 2.5. Without an intercept, or without samples, the zeros are
// returned before the weights are looked at.
CentredOffsets centred_offsets(const CentredProblem& problem) {
    const std::size_t n = problem.X.n;
    const std::size_t p = problem.X.m;
    const std::size_t k = problem.k;
    CentredOffsets offsets{std::vector<double>(p, 0.0), std::vector<double>(k, 0.0)};
    if (!problem.fit_intercept || n == 0) return offsets;

    const RowPartition partition = partition_rows(n, p);
    // Per chunk: p feature sums, k target sums, the weights' sum.
    const std::size_t width = p + k + 1;
    std::vector<std::vector<double>> sums(partition.chunks, std::vector<double>(width, 0.0));
    for_each_chunk(partition, n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        const std::size_t rows = end - begin;
        std::vector<double> block(rows * p);
        read_rows(problem.X, begin, end, block.data());
        std::vector<double>& sum = sums[chunk];
        for (std::size_t r = 0; r < rows; ++r) {
            const double weight =
                problem.sample_weight == nullptr ? 1.0 : problem.sample_weight[begin + r];
            const double* row = block.data() + r * p;
            for (std::size_t j = 0; j < p; ++j) sum[j] += weight * row[j];
            for (std::size_t t = 0; t < k; ++t) {
                sum[p + t] += weight * problem.targets[(begin + r) * k + t];
            }
            sum[p + k] += weight;
        }
    });
    std::vector<double> total(width, 0.0);
    for (const std::vector<double>& sum : sums) add_into(total, sum);
    const double weight_sum = total[p + k];
    // Zero total weight leaves the means undefined, so it is stopped ahead of the division; the
    // negated form stops NaN too.
    if (!(weight_sum > 0.0)) {
        throw std::invalid_argument("the sample weights sum to zero");
    }
    for (std::size_t j = 0; j < p; ++j) offsets.features[j] = total[j] / weight_sum;
    for (std::size_t t = 0; t < k; ++t) offsets.targets[t] = total[p + t] / weight_sum;
    return offsets;
}

// Takes the offsets as given and accumulates ZᵀZ and Zᵀy of rows already centred on them, so it
// needs a second read of X after centred_offsets.
CentredGram centred_gram(const CentredProblem& problem, const CentredOffsets& offsets) {
    const std::size_t n = problem.X.n;
    const std::size_t p = problem.X.m;
    const std::size_t k = problem.k;
    CentredGram result{std::vector<double>(p * p, 0.0), std::vector<double>(k * p, 0.0),
                       std::vector<double>(k, 0.0)};
    // BLAS requires leading dimensions of at least 1, so an empty problem must leave before the
    // calls below.
    if (n == 0 || p == 0) return result;
    const int features = blas_count(p);
    const int targets = blas_count(k);

    const RowPartition partition = partition_rows(n, p);
    // Copies the zeroed result once per chunk. These p x p copies are the memory that
    // partition_rows limits through the number of chunks.
    std::vector<CentredGram> partial(partition.chunks, result);
    for_each_chunk(partition, n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        const std::size_t rows = end - begin;
        const int count = blas_count(rows);
        std::vector<double> A(rows * p);
        std::vector<double> Y(rows * k);
        centred_rows(problem, offsets, begin, end, A.data(), Y.data());
        CentredGram& sums = partial[chunk];
        // A holds the block's samples as columns, that is Zᵀ, so A·Aᵀ is the block's ZᵀZ. The beta
        // of 1.0 adds to what earlier blocks of the chunk left; 0.0 would discard it.
        cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, features, count, 1.0, A.data(),
                    features, 1.0, sums.gram.data(), features);
        // Column t of the p x k product is target t's Zᵀy.
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, features, targets, count, 1.0,
                    A.data(), features, Y.data(), count, 1.0, sums.gram_targets.data(), features);
        for (std::size_t t = 0; t < k; ++t) {
            const double* column = Y.data() + t * rows;
            double norm2 = 0.0;
            for (std::size_t r = 0; r < rows; ++r) norm2 += column[r] * column[r];
            sums.target_norms2[t] += norm2;
        }
    });
    for (const CentredGram& sums : partial) {
        add_into(result.gram, sums.gram);
        add_into(result.gram_targets, sums.gram_targets);
        add_into(result.target_norms2, sums.target_norms2);
    }
    // dsyrk filled the lower triangle: (i, j) with i > j at i + j p.
    for (std::size_t j = 0; j < p; ++j) {
        // Mirrors the triangle so that readers can index the matrix by row or by column. With p =
        // 3, j = 0 and i = 2, entry 6 takes the value of entry 2. It has to follow the summing,
        // because the upper half holds only zeros until then.
        for (std::size_t i = j + 1; i < p; ++i) result.gram[i * p + j] = result.gram[j * p + i];
    }
    return result;
}

namespace {

// The sums of a group of rows about the group's own weighted means: the
// scatter of Z, its cross products with the targets, the targets' scatter.
struct CentredMoments {
    // Zero marks an empty group, whose means carry no information and are not merged.
    double weight = 0.0;
    std::vector<double> feature_means;
    std::vector<double> target_means;
    CentredGram scatter;

    // A block's scatter goes straight into its chunk's: it needs no buffers.
    CentredMoments(std::size_t p, std::size_t k, bool with_scatter = true)
        : feature_means(p, 0.0),
          target_means(k, 0.0),
          scatter{std::vector<double>(with_scatter ? p * p : 0, 0.0),
                  std::vector<double>(with_scatter ? k * p : 0, 0.0),
                  std::vector<double>(with_scatter ? k : 0, 0.0)} {}
};

// total absorbs addend: scatters add, plus the outer product of the shift
// between the two centres weighted by W_a W_b / (W_a + W_b); the centre moves
// to the merged means. Only the lower triangle of the Gram matrix is kept.
void merge_moments(CentredMoments& total, const CentredMoments& addend, bool addend_added) {
    const std::size_t p = total.feature_means.size();
    const std::size_t k = total.target_means.size();
    const double merged = total.weight + addend.weight;
    // Leaves before the division by merged, which would be 0 / 0 when both groups are empty.
    if (addend.weight == 0.0) return;
    // Example: weight 2 at mean 1 absorbs weight 3 at mean 6. The factor is 6 / 5 = 1.2 and the
    // shift 5, so the scatter grows by 1.2 · 25 = 30, and the mean moves to 1 + 0.6 · 5 = 4.
    // Directly, 2 · 9 + 3 · 4 is also 30.
    const double factor = total.weight * addend.weight / merged;
    std::vector<double> shift(p);
    std::vector<double> target_shift(k);
    for (std::size_t j = 0; j < p; ++j) {
        shift[j] = addend.feature_means[j] - total.feature_means[j];
    }
    for (std::size_t t = 0; t < k; ++t) {
        target_shift[t] = addend.target_means[t] - total.target_means[t];
    }
    CentredGram& sums = total.scatter;
    // When the flag is set, the addend's scatter is already inside total's sums and its own
    // vectors have length 0, so add_into would read past their end.
    if (!addend_added) {
        add_into(sums.gram, addend.scatter.gram);
        add_into(sums.gram_targets, addend.scatter.gram_targets);
        add_into(sums.target_norms2, addend.scatter.target_norms2);
    }
    // The factor is 0 when total is still empty: there is no old centre to correct for, and the
    // shift is then just the addend's mean.
    if (factor != 0.0) {
        for (std::size_t j = 0; j < p; ++j) {
            for (std::size_t i = j; i < p; ++i)
                sums.gram[i + j * p] += factor * shift[i] * shift[j];
        }
        for (std::size_t t = 0; t < k; ++t) {
            for (std::size_t j = 0; j < p; ++j) {
                sums.gram_targets[j + t * p] += factor * shift[j] * target_shift[t];
            }
            sums.target_norms2[t] += factor * target_shift[t] * target_shift[t];
        }
    }
    // For an empty total the share is 1, so the means become the addend's. The shifts were taken
    // from the old means above, which is why the means may move only now.
    const double share = addend.weight / merged;
    for (std::size_t j = 0; j < p; ++j) total.feature_means[j] += share * shift[j];
    for (std::size_t t = 0; t < k; ++t) total.target_means[t] += share * target_shift[t];
    total.weight = merged;
}

}  // namespace

// Chosen by overload when offsets is not const; it fills offsets as an output instead of reading
// them. Blocks accumulate their scatter about their own means, and merge_moments accounts for the
// distance between centres.
CentredGram centred_gram(const CentredProblem& problem, CentredOffsets& offsets) {
    const std::size_t n = problem.X.n;
    const std::size_t p = problem.X.m;
    const std::size_t k = problem.k;
    if (!problem.fit_intercept || n == 0 || p == 0) {
        offsets = centred_offsets(problem);
        // The cast selects the overload that reads the offsets. Without it the call would resolve
        // to this same function and recurse without end.
        return centred_gram(problem, static_cast<const CentredOffsets&>(offsets));
    }
    const int features = blas_count(p);
    const int targets = blas_count(k);
    const RowPartition partition = partition_rows(n, p);
    std::vector<CentredMoments> chunks(partition.chunks, CentredMoments(p, k));
    for_each_chunk(partition, n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        const std::size_t rows = end - begin;
        const int count = blas_count(rows);
        // Built without scatter buffers, which would cost a p x p allocation per block.
        CentredMoments block(p, k, false);
        // The block's weighted means, from the rows read sample-major.
        std::vector<double> A(rows * p);
        read_rows(problem.X, begin, end, A.data());
        for (std::size_t r = 0; r < rows; ++r) {
            const double weight =
                problem.sample_weight == nullptr ? 1.0 : problem.sample_weight[begin + r];
            const double* row = A.data() + r * p;
            // The mean fields hold weighted sums until they are divided by the block's weight
            // below.
            for (std::size_t j = 0; j < p; ++j) block.feature_means[j] += weight * row[j];
            for (std::size_t t = 0; t < k; ++t) {
                block.target_means[t] += weight * problem.targets[(begin + r) * k + t];
            }
            block.weight += weight;
        }
        // Ends only this block; the chunk goes on to its next one. Rows of zero weight add nothing
        // to any sum, and dividing by their weight would produce NaN.
        if (block.weight == 0.0) return;
        for (double& mean : block.feature_means) mean /= block.weight;
        for (double& mean : block.target_means) mean /= block.weight;
        // Centred on them and weighted, the block's scatter goes straight into
        // the chunk's sums; the merge adds the shift between the centres.
        const CentredOffsets centre{block.feature_means, block.target_means};
        std::vector<double> Y(rows * k);
        const std::vector<double> roots = weight_roots(problem, begin, end);
        for (std::size_t r = 0; r < rows; ++r) {
            double* row = A.data() + r * p;
            // Centres the copy made for the means in place, so X is read just once. The raw values
            // are gone from here on, so the means must be finished first.
            for (std::size_t j = 0; j < p; ++j) row[j] -= centre.features[j];
            if (!roots.empty()) {
                for (std::size_t j = 0; j < p; ++j) row[j] *= roots[r];
            }
        }
        centred_targets(problem, centre, begin, end, roots.empty() ? nullptr : roots.data(),
                        Y.data(), rows);
        CentredGram& sums = chunks[chunk].scatter;
        cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, features, count, 1.0, A.data(),
                    features, 1.0, sums.gram.data(), features);
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, features, targets, count, 1.0,
                    A.data(), features, Y.data(), count, 1.0, sums.gram_targets.data(), features);
        for (std::size_t t = 0; t < k; ++t) {
            const double* column = Y.data() + t * rows;
            double norm2 = 0.0;
            for (std::size_t r = 0; r < rows; ++r) norm2 += column[r] * column[r];
            sums.target_norms2[t] += norm2;
        }
        // The scatter was added by the BLAS calls above, so only the shift term, the means and the
        // weight are left to merge.
        merge_moments(chunks[chunk], block, true);
    });
    CentredMoments total(p, k);
    // Merged one after another in chunk order, since the rounding depends on that order.
    for (const CentredMoments& chunk : chunks) merge_moments(total, chunk, false);
    if (!(total.weight > 0.0)) throw std::invalid_argument("the sample weights sum to zero");
    // Written after the check on the weight, so a throw leaves the caller's offsets as they were.
    offsets.features = total.feature_means;
    offsets.targets = total.target_means;
    CentredGram result = std::move(total.scatter);
    // merge_moments updates the lower triangle alone, so the mirroring must wait until the last
    // merge is done.
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t i = j + 1; i < p; ++i) result.gram[i * p + j] = result.gram[j * p + i];
    }
    return result;
}

// Recomputes the residual from the rows of X instead of from the Gram matrix, avoiding the
// cancellation between large terms there. The offsets must be those the weights were fitted with.
ResidualProducts centred_residual(const CentredProblem& problem, const CentredOffsets& offsets,
                                  std::size_t target, const std::vector<double>& weights) {
    const std::size_t n = problem.X.n;
    const std::size_t p = problem.X.m;
    if (target >= problem.k || weights.size() != p) {
        throw std::invalid_argument("centred_residual: no such target, or weights of another size");
    }
    ResidualProducts result;
    result.correlation.assign(p, 0.0);
    if (n == 0 || p == 0) return result;
    const int features = blas_count(p);

    const RowPartition partition = partition_rows(n, p);
    std::vector<ResidualProducts> partial(partition.chunks, result);
    for_each_chunk(partition, n, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        const std::size_t rows = end - begin;
        const int count = blas_count(rows);
        std::vector<double> A(rows * p);
        std::vector<double> Y(rows * problem.k);
        // Prepares the columns of all k targets, although only the requested one is used below.
        centred_rows(problem, offsets, begin, end, A.data(), Y.data());
        const double* y = Y.data() + target * rows;
        // A copy, because dgemv overwrites its output while the untouched y is still needed for
        // the product of residual and target.
        std::vector<double> residual(y, y + rows);
        // A is Zᵀ, so its transpose applied to the weights is Z·w; with −1 and 1 as the factors
        // the vector becomes y − Z·w.
        cblas_dgemv(CblasColMajor, CblasTrans, features, count, -1.0, A.data(), features,
                    weights.data(), 1, 1.0, residual.data(), 1);
        ResidualProducts& sums = partial[chunk];
        // The untransposed A now gives ZᵀR, added to the chunk's earlier blocks.
        cblas_dgemv(CblasColMajor, CblasNoTrans, features, count, 1.0, A.data(), features,
                    residual.data(), 1, 1.0, sums.correlation.data(), 1);
        for (std::size_t r = 0; r < rows; ++r) {
            sums.residual_norm2 += residual[r] * residual[r];
            sums.residual_dot_target += residual[r] * y[r];
        }
    });
    for (const ResidualProducts& sums : partial) {
        add_into(result.correlation, sums.correlation);
        result.residual_norm2 += sums.residual_norm2;
        result.residual_dot_target += sums.residual_dot_target;
    }
    return result;
}

// Stores the centred rows instead of summing them, so it runs over blocks directly and needs no
// buffers per chunk.
void centred_columns(const CentredProblem& problem, const CentredOffsets& offsets,
                     std::vector<double>& Z, std::vector<double>& y) {
    const std::size_t n = problem.X.n;
    Z.assign(n * problem.X.m, 0.0);
    y.assign(n * problem.k, 0.0);
    if (n == 0) return;
    const RowPartition partition = partition_rows(n, problem.X.m);
    // Every block writes its own rows of the whole columns.
    tbb::parallel_for(std::size_t(0), partition.blocks, [&](std::size_t b) {
        check_interruption();
        const std::size_t begin = partition.block_begin(b);
        const std::size_t end = std::min(n, begin + partition.rows_per_block);
        const std::size_t p = problem.X.m;
        // Points at row begin of the first column; consecutive columns lie n values apart, not the
        // block's row count apart.
        double* columns = Z.data() + begin;
        gather_rows(problem.X, begin, end, columns, n);
        const std::vector<double> roots = weight_roots(problem, begin, end);
        for (std::size_t j = 0; j < p; ++j) {
            double* column = columns + j * n;
            const double mean = problem.fit_intercept ? offsets.features[j] : 0.0;
            for (std::size_t r = 0; r < end - begin; ++r) {
                column[r] -= mean;
                if (!roots.empty()) column[r] *= roots[r];
            }
        }
        // The leading dimension is n here, since y holds whole columns, unlike the block-sized Y
        // elsewhere.
        centred_targets(problem, offsets, begin, end, roots.empty() ? nullptr : roots.data(),
                        y.data() + begin, n);
    });
}
