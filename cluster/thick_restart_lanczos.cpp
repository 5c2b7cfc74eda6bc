#include "cluster/thick_restart_lanczos.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/parallel_for.h>

#include "core/interruption.h"
#include "core/random_draws.h"

namespace {

// Entries per block of the inner products, their partial sums added in block
// order: a block of every basis vector stays in cache between the update of
// the vector and its next projection.
constexpr std::size_t product_block = 1024;
// Entries per block of a rotation; blocks run in waves of a fixed count, each
// with its own scratch allocated once, so the scratch stays small beside the
// basis and no worker thread allocates.
constexpr std::size_t rotation_block = 64;
constexpr std::size_t rotation_wave = 8;

std::size_t blocks_of(std::size_t size, std::size_t width) {
    return (size + width - 1) / width;
}

// The basis as rows of `size` values: rows [0, k) are the answer's storage,
// the others a second array.
class Basis {
public:
    Basis(std::size_t size, std::size_t k, std::size_t rows, std::vector<double>& head)
        : size(size), k(k), head(head) {
        head.assign(k * size, 0.0);
        tail.assign((rows - k) * size, 0.0);
    }

    double* row(std::size_t i) {
        return i < k ? head.data() + i * size : tail.data() + (i - k) * size;
    }

    // h = B[0, rows) w.
    void project(std::size_t rows, const double* w, double* h) const {
        const std::size_t blocks = blocks_of(size, product_block);
        std::vector<double> partial(blocks * rows, 0.0);
        tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
            project_block(rows, w, partial.data() + block * rows, block);
        });
        std::fill(h, h + rows, 0.0);
        for (std::size_t block = 0; block < blocks; ++block) {
            for (std::size_t i = 0; i < rows; ++i) h[i] += partial[block * rows + i];
        }
    }

    // w -= B[0, rows)ᵀ h.
    void subtract(std::size_t rows, const double* h, double* w) const {
        tbb::parallel_for(std::size_t{0}, blocks_of(size, product_block),
                          [&](std::size_t block) { subtract_block(rows, h, w, block); });
    }

    // w -= B[0, rows)ᵀ h, then next = B[0, rows) w; returns |w|², each block
    // of the basis read once for both.
    double subtract_and_project(std::size_t rows, const double* h, double* w, double* next) const {
        const std::size_t blocks = blocks_of(size, product_block);
        std::vector<double> partial(blocks * (rows + 1), 0.0);
        tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
            subtract_block(rows, h, w, block);
            double* out = partial.data() + block * (rows + 1);
            project_block(rows, w, out, block);
            const std::size_t first = block * product_block;
            const std::size_t last = std::min(size, first + product_block);
            double squares = 0.0;
            for (std::size_t t = first; t < last; ++t) squares += w[t] * w[t];
            out[rows] = squares;
        });
        std::fill(next, next + rows, 0.0);
        double squares = 0.0;
        for (std::size_t block = 0; block < blocks; ++block) {
            const double* out = partial.data() + block * (rows + 1);
            for (std::size_t i = 0; i < rows; ++i) next[i] += out[i];
            squares += out[rows];
        }
        return squares;
    }

    // B[0, out_rows) = Yᵀ B[0, in_rows), Y column-major in_rows x out_rows
    // with leading dimension ld_y; out_rows <= in_rows.
    void rotate(std::size_t in_rows, const double* Y, std::size_t ld_y, std::size_t out_rows) {
        const std::size_t blocks = blocks_of(size, rotation_block);
        std::vector<double> scratch(rotation_wave * out_rows * rotation_block);
        for (std::size_t wave = 0; wave < blocks; wave += rotation_wave) {
            check_interruption();
            const std::size_t end = std::min(blocks, wave + rotation_wave);
            tbb::parallel_for(wave, end, [&](std::size_t block) {
                rotate_block(in_rows, Y, ld_y, out_rows, block,
                             scratch.data() + (block - wave) * out_rows * rotation_block);
            });
        }
    }

    const std::size_t size;
    const std::size_t k;

private:
    void project_block(std::size_t rows, const double* w, double* out, std::size_t block) const {
        const std::size_t first = block * product_block;
        const auto width = static_cast<int>(std::min(size, first + product_block) - first);
        const std::size_t in_head = std::min(rows, k);
        const auto ld = static_cast<int>(size);
        if (in_head > 0) {
            cblas_dgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(in_head), width, 1.0,
                        head.data() + first, ld, w + first, 1, 0.0, out, 1);
        }
        if (rows > in_head) {
            cblas_dgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows - in_head), width, 1.0,
                        tail.data() + first, ld, w + first, 1, 0.0, out + in_head, 1);
        }
    }

    void subtract_block(std::size_t rows, const double* h, double* w, std::size_t block) const {
        const std::size_t first = block * product_block;
        const auto width = static_cast<int>(std::min(size, first + product_block) - first);
        const std::size_t in_head = std::min(rows, k);
        const auto ld = static_cast<int>(size);
        if (in_head > 0) {
            cblas_dgemv(CblasRowMajor, CblasTrans, static_cast<int>(in_head), width, -1.0,
                        head.data() + first, ld, h, 1, 1.0, w + first, 1);
        }
        if (rows > in_head) {
            cblas_dgemv(CblasRowMajor, CblasTrans, static_cast<int>(rows - in_head), width, -1.0,
                        tail.data() + first, ld, h + in_head, 1, 1.0, w + first, 1);
        }
    }

    void rotate_block(std::size_t in_rows, const double* Y, std::size_t ld_y, std::size_t out_rows,
                      std::size_t block, double* rotated) {
        const std::size_t in_head = std::min(in_rows, k);
        {
            const std::size_t first = block * rotation_block;
            const std::size_t width = std::min(size, first + rotation_block) - first;
            const auto w = static_cast<int>(width);
            const auto ld = static_cast<int>(size);
            // Row-major out_rows x width: row r is Σ_i Y[i, r] B[i, block]; the
            // column-major Y read row-major is Yᵀ.
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(out_rows), w,
                        static_cast<int>(in_head), 1.0, Y, static_cast<int>(ld_y),
                        head.data() + first, ld, 0.0, rotated, w);
            if (in_rows > in_head) {
                cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(out_rows),
                            w, static_cast<int>(in_rows - in_head), 1.0, Y + in_head,
                            static_cast<int>(ld_y), tail.data() + first, ld, 1.0, rotated, w);
            }
            for (std::size_t r = 0; r < out_rows; ++r) {
                const double* from = rotated + r * width;
                std::copy(from, from + width, row(r) + first);
            }
        }
    }

    std::vector<double>& head;
    std::vector<double> tail;
};

double norm(const double* w, std::size_t size) {
    const std::size_t blocks = blocks_of(size, product_block);
    std::vector<double> partial(blocks, 0.0);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        const std::size_t first = block * product_block;
        const std::size_t last = std::min(size, first + product_block);
        double sum = 0.0;
        for (std::size_t t = first; t < last; ++t) sum += w[t] * w[t];
        partial[block] = sum;
    });
    double total = 0.0;
    for (double value : partial) total += value;
    return std::sqrt(total);
}

void scale(double* w, std::size_t size, double factor) {
    tbb::parallel_for(std::size_t{0}, blocks_of(size, product_block), [&](std::size_t block) {
        const std::size_t first = block * product_block;
        const std::size_t last = std::min(size, first + product_block);
        for (std::size_t t = first; t < last; ++t) w[t] *= factor;
    });
}

// A unit vector orthogonal to the basis's first `rows` vectors, drawn from a
// fixed seed so the answer depends on no outside state.
void fresh_direction(Basis& basis, std::size_t rows, unsigned seed, double* w) {
    std::mt19937 engine(seed);
    for (std::size_t t = 0; t < basis.size; ++t) w[t] = 2.0 * canonical_uniform(engine) - 1.0;
    std::vector<double> h(std::max<std::size_t>(rows, 1));
    for (int pass = 0; pass < 2 && rows > 0; ++pass) {
        basis.project(rows, w, h.data());
        basis.subtract(rows, h.data(), w);
    }
    scale(w, basis.size, 1.0 / norm(w, basis.size));
}

// The eigenpairs of the leading order x order block of the column-major
// matrix (leading dimension ld): eigenvalues decreasing, eigenvectors as
// columns of an order x order matrix in the same order.
void decreasing_eigenpairs(const std::vector<double>& matrix, std::size_t ld, std::size_t order,
                           std::vector<double>& values, std::vector<double>& vectors) {
    std::vector<double> work(order * order);
    for (std::size_t j = 0; j < order; ++j) {
        for (std::size_t i = 0; i < order; ++i) work[i + j * order] = matrix[i + j * ld];
    }
    std::vector<double> ascending(order);
    const auto n = static_cast<lapack_int>(order);
    if (LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', n, work.data(), n, ascending.data()) != 0) {
        throw std::runtime_error("the Lanczos projection's eigendecomposition failed");
    }
    values.assign(ascending.rbegin(), ascending.rend());
    vectors.resize(order * order);
    for (std::size_t j = 0; j < order; ++j) {
        const double* column = work.data() + (order - 1 - j) * order;
        std::copy(column, column + order, vectors.begin() + static_cast<std::ptrdiff_t>(j * order));
    }
}

void check_settings(const LanczosSettings& settings, const double* v0) {
    if (settings.k < 1 || settings.k >= settings.size) {
        throw std::invalid_argument("k must be at least 1 and below the operator's size");
    }
    if (settings.basis <= settings.k || settings.basis > settings.size) {
        throw std::invalid_argument("the basis must hold more than k and at most size vectors");
    }
    if (!(settings.tol >= 0.0) || !std::isfinite(settings.tol)) {
        throw std::invalid_argument("tol must be finite and non-negative");
    }
    for (std::size_t t = 0; t < settings.size; ++t) {
        if (!std::isfinite(v0[t])) throw std::invalid_argument("v0 must be finite");
    }
}

}  // namespace

LanczosEigenpairs leading_eigenpairs(const SymmetricProduct& product, const double* v0,
                                     const LanczosSettings& settings) {
    check_settings(settings, v0);
    const std::size_t size = settings.size;
    const std::size_t k = settings.k;
    const std::size_t ncv = settings.basis;
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const double tol = std::max(settings.tol, eps);
    // ARPACK's test: a Ritz pair has converged when its residual is at most
    // tol times its Ritz value, never below eps^(2/3) of it.
    const double floor = std::pow(eps, 2.0 / 3.0);

    LanczosEigenpairs result;
    Basis basis(size, k, ncv + 1, result.vectors);
    std::vector<double> projected(ncv * ncv, 0.0);
    std::vector<double> h(ncv);
    std::vector<double> correction(ncv);
    std::vector<double> applied(ncv);
    std::vector<double> values;
    std::vector<double> vectors;

    const double start = norm(v0, size);
    if (start > 0.0) {
        double* first = basis.row(0);
        for (std::size_t t = 0; t < size; ++t) first[t] = v0[t] / start;
    } else {
        fresh_direction(basis, 0, 0, basis.row(0));
    }
    std::size_t kept = 0;
    double beta = 0.0;
    while (true) {
        for (std::size_t j = kept; j < ncv; ++j) {
            check_interruption();
            double* w = basis.row(j + 1);
            product(basis.row(j), w);
            ++result.products;
            // Classical Gram-Schmidt against the whole basis, repeated while
            // it cancels more than 1 - 1/√2 of the norm (the test of Daniel,
            // Gragg, Kaufman and Stewart that ARPACK applies): a second pass
            // restores the orthogonality the first loses.
            // Each pass's subtraction also projects the remainder for the
            // next pass, which is used only when the test asks for it.
            double before = norm(w, size);
            basis.project(j + 1, w, h.data());
            beta = std::sqrt(basis.subtract_and_project(j + 1, h.data(), w, correction.data()));
            for (int pass = 0; pass < 2 && !(beta > 0.717 * before); ++pass) {
                for (std::size_t i = 0; i <= j; ++i) h[i] += correction[i];
                std::copy(correction.begin(),
                          correction.begin() + static_cast<std::ptrdiff_t>(j + 1), applied.begin());
                before = beta;
                beta = std::sqrt(
                    basis.subtract_and_project(j + 1, applied.data(), w, correction.data()));
            }
            double largest = std::numeric_limits<double>::min();
            for (std::size_t i = 0; i <= j; ++i) {
                projected[i + j * ncv] = h[i];
                projected[j + i * ncv] = h[i];
            }
            for (std::size_t c = 0; c <= j; ++c) {
                for (std::size_t i = 0; i <= j; ++i) {
                    largest = std::max(largest, std::abs(projected[i + c * ncv]));
                }
            }
            if (beta <= eps * largest) {
                // An invariant subspace: the next direction is any one
                // orthogonal to the basis (none needed once it spans all).
                beta = 0.0;
                if (j + 1 < size) {
                    fresh_direction(basis, j + 1, static_cast<unsigned>(j + 1), w);
                } else {
                    std::fill(w, w + size, 0.0);
                }
            } else {
                scale(w, size, 1.0 / beta);
            }
        }
        decreasing_eigenpairs(projected, ncv, ncv, values, vectors);
        result.converged.assign(k, 0);
        bool all = true;
        for (std::size_t i = 0; i < k; ++i) {
            const double residual = std::abs(beta * vectors[ncv - 1 + i * ncv]);
            result.converged[i] = residual <= tol * std::max(std::abs(values[i]), floor);
            all = all && result.converged[i];
        }
        if (all || ncv == size || result.restarts >= settings.max_restarts) {
            if (!all && ncv != size) ++result.restarts;
            basis.rotate(ncv, vectors.data(), ncv, k);
            result.values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k));
            return result;
        }
        ++result.restarts;
        // Keep the leading Ritz vectors and the residual direction: the
        // projected matrix becomes their Ritz values with the residual's
        // couplings, which the next column's orthogonalisation recomputes.
        kept = std::min(k + (ncv - k) / 2, ncv - 1);
        basis.rotate(ncv, vectors.data(), ncv, kept);
        std::copy(basis.row(ncv), basis.row(ncv) + size, basis.row(kept));
        std::fill(projected.begin(), projected.end(), 0.0);
        for (std::size_t i = 0; i < kept; ++i) projected[i + i * ncv] = values[i];
    }
}

void flip_rows_to_largest(double* matrix, std::size_t rows, std::size_t columns) {
    for (std::size_t r = 0; r < rows; ++r) {
        double* row = matrix + r * columns;
        std::size_t largest = 0;
        for (std::size_t c = 1; c < columns; ++c) {
            if (std::abs(row[c]) > std::abs(row[largest])) largest = c;
        }
        if (columns > 0 && row[largest] < 0.0) {
            for (std::size_t c = 0; c < columns; ++c) row[c] = -row[c];
        }
    }
}
