#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A CSR matrix as scipy.sparse holds it, read in place: row r's non-zeros
// are values[row_starts[r] .. row_starts[r + 1]) at columns indices[...],
// indices ascending and unique within a row. Index is the matrix's own
// index type (int32 or int64), so no copy of the indices is made.
template <class Index>
struct CsrMatrixView {
    const double* values = nullptr;
    const Index* indices = nullptr;
    const Index* row_starts = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;

    std::size_t row_begin(std::size_t r) const { return static_cast<std::size_t>(row_starts[r]); }
    std::size_t row_end(std::size_t r) const { return static_cast<std::size_t>(row_starts[r + 1]); }
};

// One sample spread over all features (zeros elsewhere), so that its inner
// product with a sparse row is a gather over that row's non-zeros. Loading
// another sample clears only the entries the previous one set.
class ScatteredSample {
public:
    explicit ScatteredSample(std::size_t dimension) : dense(dimension, 0.0) {}

    template <class Index>
    void load(const CsrMatrixView<Index>& matrix, std::size_t row);
    const double* values() const { return dense.data(); }

private:
    std::vector<double> dense;
    std::vector<std::size_t> set;
};

// u . v for a sparse row u against a scattered v, summed over u's
// non-zeros in index order: the order of the dense sum over all features,
// whose other terms are exact zeros, so the sparse and dense paths give the
// same bits.
template <class Index>
inline double sparse_dot(const CsrMatrixView<Index>& matrix, std::size_t row,
                         const double* scattered) {
    double sum = 0.0;
    const std::size_t end = matrix.row_end(row);
    for (std::size_t p = matrix.row_begin(row); p < end; ++p) {
        sum += matrix.values[p] * scattered[matrix.indices[p]];
    }
    return sum;
}

template <class Index>
double sparse_squared_norm(const CsrMatrixView<Index>& matrix, std::size_t row);

// out[t] = sparse_dot(matrix, rows[t], scattered) for t in [0, count). A lone
// sum is bound by the latency of its additions; four rows at a time run four
// independent sums, each still in its own index order, so the bits are
// sparse_dot's.
template <class Index>
void sparse_dots(const CsrMatrixView<Index>& matrix, const std::size_t* rows, std::size_t count,
                 const double* scattered, double* out);

// The training samples' non-zeros feature by feature, in fixed blocks of
// samples: block b holds samples [b * block_size, (b + 1) * block_size) of
// the problem's order, each feature's entries together. A kernel column is
// then a scatter of the query's features into one sum per sample, touching
// only the pairs of non-zeros the two rows share, block by block in
// parallel. Features present in a quarter of the samples or more are kept
// dense instead (zeros included, no larger than their sparse entries once
// they fill four fifths), and added as whole vectors. Every sum still adds
// its terms in feature order, the extra terms exact zeros, so the values are
// the gather's bits.
class InvertedRows {
public:
    static constexpr std::size_t block_size = 2048;

    // Bytes the index of these rows would take.
    template <class Index>
    static std::size_t bytes_needed(const CsrMatrixView<Index>& matrix, const std::int64_t* rows,
                                    std::size_t count);

    InvertedRows() = default;
    template <class Index>
    InvertedRows(const CsrMatrixView<Index>& matrix, const std::int64_t* rows, std::size_t count);

    bool empty() const { return column_starts.empty(); }
    // Pairs of shared non-zeros the query row of matrix would touch.
    template <class Index>
    std::size_t work(const CsrMatrixView<Index>& matrix, std::size_t row) const;
    // sums[u] = x_u . (row of matrix) for every sample u of the problem.
    template <class Index>
    void inner_products(const CsrMatrixView<Index>& matrix, std::size_t row, double* sums) const;
    // The same for the samples of block b only: block_sums[t] for sample
    // b * block_size + t.
    template <class Index>
    void block_inner_products(const CsrMatrixView<Index>& matrix, std::size_t row, std::size_t b,
                              double* block_sums) const;

private:
    std::size_t sample_count = 0;
    std::size_t feature_count = 0;
    // Feature j's entries in block b are [column_starts[j B + b],
    // column_starts[j B + b + 1]) of values and samples, B blocks in all.
    std::vector<std::uint32_t> column_starts;
    std::vector<std::uint32_t> feature_counts;
    std::vector<std::uint16_t> samples;  // within the block
    std::vector<double> values;
    // Per feature, its place among the dense features, or -1.
    std::vector<std::int32_t> dense_slot;
    std::size_t dense_count = 0;
    // Dense feature d of block b: block_size values at (b D + d) block_size.
    std::vector<double> dense_values;
};

// The training samples of one dual problem as a chosen list of rows of a CSR
// matrix, in the solver's order. Exchanging two samples exchanges their row
// numbers only; the matrix is never copied. With an inverted index, kernel
// columns that would read most rows take the index's cheaper route.
template <class Index>
class SparseRowSamples {
public:
    struct Query {
        explicit Query(std::size_t dimension, std::size_t count)
            : scattered(dimension), sums(count) {}
        ScatteredSample scattered;
        std::vector<double> sums;  // per sample of the problem, when inverted
        bool inverted = false;
    };

    SparseRowSamples(const CsrMatrixView<Index>& matrix, const std::int64_t* rows,
                     std::size_t count, InvertedRows inverted = InvertedRows());

    std::size_t count() const { return row_of.size(); }
    std::size_t dimension() const { return matrix.columns; }
    double squared_norm(std::size_t k) const { return squared_norms[k]; }
    void swap_samples(std::size_t a, std::size_t b);

    Query make_query() const { return Query(matrix.columns, inverted.empty() ? 0 : count()); }
    // Prepares the products of sample k with samples [begin, end).
    void load_query(std::size_t k, Query& query, std::size_t begin, std::size_t end) const;
    // out[t - begin] = x_t . x_k for t in [begin, end), within the range loaded.
    void inner_products(const Query& query, std::size_t begin, std::size_t end, double* out) const;

    // For many queries at once, one task per query and block of samples:
    // out[t - begin] = x_t . x_k for t in [begin, end), begin a multiple of
    // InvertedRows::block_size and end the block's end or the last sample's.
    // The bits are those of inner_products. Only valid while the samples
    // keep the order they were given in.
    struct Workspace {
        explicit Workspace(std::size_t dimension) : scattered(dimension) {}
        ScatteredSample scattered;
        std::size_t loaded = static_cast<std::size_t>(-1);
    };
    Workspace make_workspace() const { return Workspace(matrix.columns); }
    void block_products(std::size_t k, std::size_t begin, std::size_t end, Workspace& workspace,
                        double* out) const;

private:
    CsrMatrixView<Index> matrix;
    InvertedRows inverted;
    std::vector<std::size_t> row_of;
    std::vector<std::size_t> problem_index;
    std::vector<double> squared_norms;
    std::size_t stored = 0;
};
