/*
 * Computes inner products between one sparse row and many others in two ways. The gather spreads
 * the query row into a dense array and reads it at the other rows' non-zeros; the inverted index
 * stores the rows by feature, so that a query touches only the features it has. SparseRowSamples
 * estimates the work of both for each query and takes the cheaper. Its samples may be swapped
 * while the index keeps the order it was built in, and problem_index links the two. A query must
 * be loaded before its inner products are read.
 */
#include "svm/sparse_samples.h"

#include <algorithm>
#include <utility>

#include <tbb/parallel_for.h>

#include "core/vector_clones.h"

// Column indices are expected to be distinct within a row: a repeated one would keep only its last
// value here, while sparse_squared_norm would count each entry.
template <class Index>
void ScatteredSample::load(const CsrMatrixView<Index>& matrix, std::size_t row) {
    // Only the positions set by the previous row are zeroed, so a load costs the non-zeros of two
    // rows rather than a pass over the columns.
    for (std::size_t j : set) dense[j] = 0.0;
    set.clear();
    const std::size_t end = matrix.row_end(row);
    for (std::size_t p = matrix.row_begin(row); p < end; ++p) {
        const std::size_t j = static_cast<std::size_t>(matrix.indices[p]);
        dense[j] = matrix.values[p];
        set.push_back(j);
    }
}

template <class Index>
double sparse_squared_norm(const CsrMatrixView<Index>& matrix, std::size_t row) {
    double sum = 0.0;
    const std::size_t end = matrix.row_end(row);
    for (std::size_t p = matrix.row_begin(row); p < end; ++p) {
        sum += matrix.values[p] * matrix.values[p];
    }
    return sum;
}

// Takes four rows at a time, each with its own accumulator that adds the row's terms in storage
// order, so grouping does not change how a row is summed. Rows of lengths 5, 3, 7 and 4 share 3
// steps, then finish with 2, 0, 4 and 1 terms. scattered must cover each column index that occurs
// in the rows.
template <class Index>
void sparse_dots(const CsrMatrixView<Index>& matrix, const std::size_t* rows, std::size_t count,
                 const double* scattered, double* out) {
    constexpr std::size_t lanes = 4;
    const double* values = matrix.values;
    const Index* indices = matrix.indices;
    std::size_t t = 0;
    for (; t + lanes <= count; t += lanes) {
        std::size_t position[lanes];
        std::size_t end[lanes];
        // The largest std::size_t, so that the first lane's length replaces it.
        std::size_t common = static_cast<std::size_t>(-1);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            position[lane] = matrix.row_begin(rows[t + lane]);
            end[lane] = matrix.row_end(rows[t + lane]);
            common = std::min(common, end[lane] - position[lane]);
        }
        const std::size_t p0 = position[0], p1 = position[1], p2 = position[2], p3 = position[3];
        double sum[lanes] = {0.0, 0.0, 0.0, 0.0};
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t q = 0; q < common; ++q) {
            s0 += values[p0 + q] * scattered[indices[p0 + q]];
            s1 += values[p1 + q] * scattered[indices[p1 + q]];
            s2 += values[p2 + q] * scattered[indices[p2 + q]];
            s3 += values[p3 + q] * scattered[indices[p3 + q]];
        }
        sum[0] = s0;
        sum[1] = s1;
        sum[2] = s2;
        sum[3] = s3;
        // Each row's remaining terms, in order, after the shared length.
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            double tail = sum[lane];
            for (std::size_t p = position[lane] + common; p < end[lane]; ++p) {
                tail += values[p] * scattered[indices[p]];
            }
            out[t + lane] = tail;
        }
    }
    // The last count % 4 rows go one by one.
    for (; t < count; ++t) out[t] = sparse_dot(matrix, rows[t], scattered);
}

namespace {

// Counts stored entries, explicit zeros included, for each feature over the listed rows. The
// result sizes the index and decides which features are kept dense.
template <class Index>
std::vector<std::uint32_t> feature_frequencies(const CsrMatrixView<Index>& matrix,
                                               const std::int64_t* rows, std::size_t count) {
    std::vector<std::uint32_t> frequencies(matrix.columns, 0);
    for (std::size_t u = 0; u < count; ++u) {
        const std::size_t r = static_cast<std::size_t>(rows[u]);
        for (std::size_t p = matrix.row_begin(r); p < matrix.row_end(r); ++p) {
            ++frequencies[static_cast<std::size_t>(matrix.indices[p])];
        }
    }
    return frequencies;
}

// Dense means present in at least a quarter of the samples. Multiplying instead of dividing avoids
// rounding: of 10 samples, 3 entries suffice (12 >= 10) and 2 do not (8 < 10). The test for a
// positive frequency matters only when count is 0, where the first test holds for absent features
// too.
bool kept_dense(std::uint32_t frequency, std::size_t count) {
    return 4 * static_cast<std::size_t>(frequency) >= count && frequency > 0;
}

// sums[t] += x column[t]; the products of zeros add exact zeros.
TARNBOK_VECTOR_CLONES void add_scaled(double* sums, const double* column, double x,
                                      std::size_t size) {
    for (std::size_t t = 0; t < size; ++t) sums[t] += x * column[t];
}

}  // namespace

// Predicts the size of the arrays the constructor fills without building them, so its terms must
// change along with the constructor's. The temporary cursor is not included.
template <class Index>
std::size_t InvertedRows::bytes_needed(const CsrMatrixView<Index>& matrix, const std::int64_t* rows,
                                       std::size_t count) {
    const std::vector<std::uint32_t> frequencies = feature_frequencies(matrix, rows, count);
    const std::size_t blocks = (count + block_size - 1) / block_size;
    std::size_t bytes = (blocks * matrix.columns + 1 + matrix.columns) * sizeof(std::uint32_t) +
                        matrix.columns * sizeof(std::int32_t);
    for (std::uint32_t frequency : frequencies) {
        // A dense feature pays for full blocks, padding of the last one included; a scattered one
        // pays for a value and a 16-bit sample offset per entry.
        bytes += kept_dense(frequency, count)
                     ? blocks * block_size * sizeof(double)
                     : frequency * (sizeof(double) + sizeof(std::uint16_t));
    }
    return bytes;
}

// Built in two passes over the rows: the first counts the scattered entries of each (feature,
// block) pair, the second puts them in place. Entry positions are 32-bit, so the number of
// scattered entries must fit in std::uint32_t. Samples are numbered by their place in rows, not by
// matrix row.
template <class Index>
InvertedRows::InvertedRows(const CsrMatrixView<Index>& matrix, const std::int64_t* rows,
                           std::size_t count)
    : sample_count(count), feature_count(matrix.columns) {
    const std::size_t m = feature_count;
    const std::size_t blocks = (count + block_size - 1) / block_size;
    feature_counts = feature_frequencies(matrix, rows, count);
    // -1 marks a scattered feature; dense ones get consecutive slots in feature order.
    dense_slot.assign(m, -1);
    for (std::size_t j = 0; j < m; ++j) {
        if (kept_dense(feature_counts[j], count)) {
            dense_slot[j] = static_cast<std::int32_t>(dense_count++);
        }
    }
    // Zero-filled, because the second pass writes only stored entries and a sample without the
    // feature must contribute nothing. The dense columns of one block lie together, block_size
    // values each.
    dense_values.assign(blocks * dense_count * block_size, 0.0);
    // Feature-major: the entries of one feature in all blocks lie together,
    // so the blocks' tasks of one kernel column read the same few lines of
    // column_starts. Counts land one slot ahead, so that the prefix sums
    // give every (feature, block) its first entry.
    column_starts.assign(m * blocks + 1, 0);
    for (std::size_t u = 0; u < count; ++u) {
        const std::size_t r = static_cast<std::size_t>(rows[u]);
        const std::size_t b = u / block_size;
        for (std::size_t p = matrix.row_begin(r); p < matrix.row_end(r); ++p) {
            const std::size_t j = static_cast<std::size_t>(matrix.indices[p]);
            if (dense_slot[j] < 0) ++column_starts[j * blocks + b + 1];
        }
    }
    // With 2 blocks, counts of 3 and 1 for feature 0 and of 2 and 0 for feature 1 become the
    // starts 0, 3, 4, 6, 6. An empty pair has equal start and end.
    for (std::size_t t = 1; t < column_starts.size(); ++t) column_starts[t] += column_starts[t - 1];
    const std::size_t entries = column_starts.back();
    values.resize(entries);
    samples.resize(entries);
    // The next free entry of each pair. It is a copy, since column_starts must still hold the
    // starts when queries read it.
    std::vector<std::uint32_t> cursor(column_starts.begin(), column_starts.end() - 1);
    for (std::size_t u = 0; u < count; ++u) {
        const std::size_t r = static_cast<std::size_t>(rows[u]);
        const std::size_t b = u / block_size;
        for (std::size_t p = matrix.row_begin(r); p < matrix.row_end(r); ++p) {
            const std::size_t j = static_cast<std::size_t>(matrix.indices[p]);
            if (dense_slot[j] >= 0) {
                const std::size_t d = static_cast<std::size_t>(dense_slot[j]);
                dense_values[(b * dense_count + d) * block_size + u % block_size] =
                    matrix.values[p];
                continue;
            }
            const std::uint32_t e = cursor[j * blocks + b]++;
            values[e] = matrix.values[p];
            // The offset within the block, not the sample number, which is why 16 bits do as long
            // as block_size is at most 65536.
            samples[e] = static_cast<std::uint16_t>(u % block_size);
        }
    }
}

// Estimates the cost of a query over all blocks, in scattered updates. With 1000 samples, a row
// holding one dense feature and one scattered feature of frequency 60 costs 250 + 60 = 310.
template <class Index>
std::size_t InvertedRows::work(const CsrMatrixView<Index>& matrix, std::size_t row) const {
    std::size_t pairs = 0;
    for (std::size_t p = matrix.row_begin(row); p < matrix.row_end(row); ++p) {
        const std::size_t j = static_cast<std::size_t>(matrix.indices[p]);
        // A dense feature's vector add costs about a quarter of a scattered
        // update per sample.
        pairs += dense_slot[j] >= 0 ? sample_count / 4 : feature_counts[j];
    }
    return pairs;
}

// Overwrites block_sums with the products of the query and the samples of block b, which must be
// an existing block or the size below would wrap around. Terms are added in the order of the
// query's features. If both rows list their features in ascending order, the shared terms arrive
// in the same order as in the gather, and for finite values the extra terms of either way are
// zeros, so the sums agree.
template <class Index>
void InvertedRows::block_inner_products(const CsrMatrixView<Index>& matrix, std::size_t row,
                                        std::size_t b, double* block_sums) const {
    const std::size_t blocks = (sample_count + block_size - 1) / block_size;
    // The last block may be shorter; its padding is neither read nor written.
    const std::size_t size = std::min(block_size, sample_count - b * block_size);
    std::fill(block_sums, block_sums + size, 0.0);
    const std::size_t end = matrix.row_end(row);
    for (std::size_t p = matrix.row_begin(row); p < end; ++p) {
        const std::size_t j = static_cast<std::size_t>(matrix.indices[p]);
        const double x = matrix.values[p];
        if (dense_slot[j] >= 0) {
            const std::size_t d = static_cast<std::size_t>(dense_slot[j]);
            add_scaled(block_sums, dense_values.data() + (b * dense_count + d) * block_size, x,
                       size);
            continue;
        }
        const std::size_t slot = j * blocks + b;
        const std::uint32_t last = column_starts[slot + 1];
        for (std::uint32_t e = column_starts[slot]; e < last; ++e) {
            block_sums[samples[e]] += x * values[e];
        }
    }
}

// Fills sums for all indexed samples, in the order the index was built with, so it needs room for
// sample_count values.
template <class Index>
void InvertedRows::inner_products(const CsrMatrixView<Index>& matrix, std::size_t row,
                                  double* sums) const {
    const std::size_t blocks = (sample_count + block_size - 1) / block_size;
    // Blocks write disjoint slices of sums; within a slice every sum takes
    // the query's features in ascending order.
    auto block_products = [&](std::size_t b) {
        block_inner_products(matrix, row, b, sums + b * block_size);
    };
    // A single block runs directly in the calling thread, which spares callers that are already
    // inside a parallel loop a nested one.
    if (blocks == 1) {
        block_products(0);
    } else {
        tbb::parallel_for(std::size_t(0), blocks, block_products);
    }
}

// The index passed in must be empty or built from the same rows in the same order, because
// problem_index starts as the identity and is used to look up its sums.
template <class Index>
SparseRowSamples<Index>::SparseRowSamples(const CsrMatrixView<Index>& matrix_,
                                          const std::int64_t* rows, std::size_t count,
                                          InvertedRows inverted_)
    : matrix(matrix_),
      inverted(std::move(inverted_)),
      row_of(count),
      problem_index(count),
      squared_norms(count) {
    for (std::size_t k = 0; k < count; ++k) {
        row_of[k] = static_cast<std::size_t>(rows[k]);
        problem_index[k] = k;
        squared_norms[k] = sparse_squared_norm(matrix, row_of[k]);
        stored += matrix.row_end(row_of[k]) - matrix.row_begin(row_of[k]);
    }
}

// Swaps the three per-sample arrays together and leaves the index alone. After swapping positions
// 0 and 3 of a fresh object, position 0 has problem_index 3 and so reads the index's sum 3.
template <class Index>
void SparseRowSamples<Index>::swap_samples(std::size_t a, std::size_t b) {
    std::swap(row_of[a], row_of[b]);
    std::swap(problem_index[a], problem_index[b]);
    std::swap(squared_norms[a], squared_norms[b]);
}

// The range only steers the choice of method; the loaded query can then answer for other ranges as
// well.
template <class Index>
void SparseRowSamples<Index>::load_query(std::size_t k, Query& query, std::size_t begin,
                                         std::size_t end) const {
    const std::size_t row = row_of[k];
    // The gather reads every non-zero of the rows asked for; the index reads
    // the shared pairs of all rows, each a scattered update about twice as
    // dear. Either way the values are the same.
    const std::size_t count = std::max<std::size_t>(row_of.size(), 1);
    // The average row length plus one per row, times the rows asked for. With 1000 rows holding
    // 50000 non-zeros, a full range costs 1000 * 51 = 51000, so the index wins when its work is
    // below 25000. For 10 rows the gather costs 510, less than the 1000 added for the index's
    // sums, and is always taken.
    const std::size_t gather_work = (end - begin) * (stored / count + 1);
    query.inverted =
        !inverted.empty() && 2 * inverted.work(matrix, row) + row_of.size() < gather_work;
    if (query.inverted) {
        // Computes the sums of all samples even for a short range, so query.sums must have room
        // for them.
        inverted.inner_products(matrix, row, query.sums.data());
    } else {
        query.scattered.load(matrix, row);
    }
}

// Writes the product for position t to out[t - begin]. Index sums are in build order and go
// through problem_index; the gather needs no such step, since row_of already follows the swaps.
template <class Index>
void SparseRowSamples<Index>::inner_products(const Query& query, std::size_t begin, std::size_t end,
                                             double* out) const {
    if (query.inverted) {
        for (std::size_t t = begin; t < end; ++t) out[t - begin] = query.sums[problem_index[t]];
        return;
    }
    sparse_dots(matrix, row_of.data() + begin, end - begin, query.scattered.values(), out);
}

// Like load_query and inner_products in one call, for a single block and without starting tasks.
// begin must be the first sample of an index block and end its end, because the index path writes
// that whole block. It also writes in build order without problem_index, so the samples must be in
// their original order.
template <class Index>
void SparseRowSamples<Index>::block_products(std::size_t k, std::size_t begin, std::size_t end,
                                             Workspace& workspace, double* out) const {
    const std::size_t row = row_of[k];
    const std::size_t count = std::max<std::size_t>(row_of.size(), 1);
    const std::size_t blocks = (count + InvertedRows::block_size - 1) / InvertedRows::block_size;
    // load_query's choice, on the block's share of the index's work.
    const std::size_t gather_work = (end - begin) * (stored / count + 1);
    // The index's cost is spread evenly over the blocks: a work of 6000 with 1000 rows in 4 blocks
    // counts as 13000 / 4 = 3250.
    if (!inverted.empty() &&
        (2 * inverted.work(matrix, row) + row_of.size()) / blocks < gather_work) {
        inverted.block_inner_products(matrix, row, begin / InvertedRows::block_size, out);
        return;
    }
    // Successive blocks of the same sample reuse the scattered row. The key is the matrix row, not
    // the position k, so it stays right when samples are swapped. A workspace therefore belongs to
    // one thread at a time and one matrix.
    if (workspace.loaded != row) {
        workspace.scattered.load(matrix, row);
        workspace.loaded = row;
    }
    sparse_dots(matrix, row_of.data() + begin, end - begin, workspace.scattered.values(), out);
}

// The templates are defined in this source file, so the versions for both index widths are
// instantiated here for other files to link against. InvertedRows is not itself a template, so its
// member templates are listed one by one.
template void ScatteredSample::load(const CsrMatrixView<std::int32_t>&, std::size_t);
template void ScatteredSample::load(const CsrMatrixView<std::int64_t>&, std::size_t);
template double sparse_squared_norm(const CsrMatrixView<std::int32_t>&, std::size_t);
template double sparse_squared_norm(const CsrMatrixView<std::int64_t>&, std::size_t);
template void sparse_dots(const CsrMatrixView<std::int32_t>&, const std::size_t*, std::size_t,
                          const double*, double*);
template void sparse_dots(const CsrMatrixView<std::int64_t>&, const std::size_t*, std::size_t,
                          const double*, double*);
template class SparseRowSamples<std::int32_t>;
template class SparseRowSamples<std::int64_t>;
template std::size_t InvertedRows::bytes_needed(const CsrMatrixView<std::int32_t>&,
                                                const std::int64_t*, std::size_t);
template std::size_t InvertedRows::bytes_needed(const CsrMatrixView<std::int64_t>&,
                                                const std::int64_t*, std::size_t);
template InvertedRows::InvertedRows(const CsrMatrixView<std::int32_t>&, const std::int64_t*,
                                    std::size_t);
template InvertedRows::InvertedRows(const CsrMatrixView<std::int64_t>&, const std::int64_t*,
                                    std::size_t);
template void InvertedRows::inner_products(const CsrMatrixView<std::int32_t>&, std::size_t,
                                           double*) const;
template void InvertedRows::block_inner_products(const CsrMatrixView<std::int32_t>&, std::size_t,
                                                 std::size_t, double*) const;
template void InvertedRows::block_inner_products(const CsrMatrixView<std::int64_t>&, std::size_t,
                                                 std::size_t, double*) const;
template void InvertedRows::inner_products(const CsrMatrixView<std::int64_t>&, std::size_t,
                                           double*) const;
