/*
 * Evaluates the smooth part of a weighted logistic loss (one sigmoid output, or a softmax over
 * several) with its l2 penalty, its gradient and its Hessian, on a dense or sparse X. A pass cuts
 * X into blocks of rows that run in parallel, and each block goes from scores to probabilities and
 * loss, then to residuals, then to its part of the gradient. Blocks write to slices of their own,
 * which are added in block order afterwards. On a sparse X the residuals of all blocks are kept
 * first and multiplied by X transposed in a second stage. The Hessian and the Gram matrix use the
 * same block scheme, with blocks enlarged to bound the memory of the partial matrices.
 */
#include "logistic/softmax_objective.h"

#include <algorithm>
#include <cmath>

#include <cblas.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "core/interruption.h"
#include "core/small_products.h"
#include "core/vector_log.h"
#include "logistic/sparse_design.h"
#include "svm/vector_exp.h"

namespace {

// Rows per block of a pass over X: a multiple of 8, small enough for the
// block's scores and residuals to stay in cache between the two products.
constexpr std::size_t pass_rows = 512;
// The Hessian blocks' partial sums are parameters^2 each; their number is
// bounded so that all of them together stay below this many doubles.
constexpr std::size_t hessian_budget = std::size_t{1} << 22;
// Rows per chunk of a sampled Gram matrix: a multiple of 8 that divides
// pass_rows.
constexpr std::size_t gram_chunk = 64;

// Division rounded up, so a short last block is counted: 1000 samples in blocks of 512 give (1000
// + 511) / 512 = 2. No samples give no blocks, and rows must not be zero.
std::size_t block_count(std::size_t samples, std::size_t rows) {
    return (samples + rows - 1) / rows;
}

// Rows first to first + rows - 1 of X; the same indices address labels and weights, while a
// block's own buffers start at 0.
struct BlockRange {
    std::size_t first;
    std::size_t rows;
};

// The last block takes what is left: block 1 of 1000 samples in blocks of 512 starts at 512 and
// has 488 rows. The block must start within the samples, or the unsigned subtraction wraps round.
BlockRange block_range(std::size_t block, std::size_t rows_per_block, std::size_t samples) {
    const std::size_t first = block * rows_per_block;
    return {first, std::min(rows_per_block, samples - first)};
}

// The coefficients feature by feature (features x outputs, row-major), as
// the sparse products read them; W itself for one output.
std::vector<double> coefficients_by_feature(const LogisticProblem& problem, const double* W) {
    const std::size_t p = problem.features;
    const std::size_t K = problem.outputs;
    if (K == 1) return std::vector<double>(W, W + p);
    const std::size_t width = problem.width();
    // Each output's row of W is width long and may end in an intercept, which is left out here
    // because block_scores adds it separately. With p = 2, K = 3 and width 3, feature 1 of output
    // 2 moves from W[7] to C[5].
    std::vector<double> C(p * K);
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t j = 0; j < p; ++j) C[j * K + k] = W[k * width + j];
    }
    return C;
}

// Z (rows x outputs) = X_block W_coef^T + intercept_value * b; C is
// coefficients_by_feature(W) for a sparse X.
void block_scores(const LogisticProblem& problem, const double* W, const double* C,
                  BlockRange range, double* Z) {
    const std::size_t p = problem.features;
    const std::size_t K = problem.outputs;
    const std::size_t width = problem.width();
    if (problem.sparse) {
        sparse_scores(*problem.sparse, C, K, range.first, range.rows, Z);
    } else if (p > 0 && K == 1) {
        // A one-column gemm packs the block first; the matrix-vector
        // product reads it in place.
        cblas_dgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(range.rows), static_cast<int>(p),
                    1.0, problem.X + range.first * p, static_cast<int>(p), W, 1, 0.0, Z, 1);
    } else if (p > 0 && K <= most_small_outputs) {
        small_scores(problem.X + range.first * p, p, range.rows, p, W, width, K, Z);
    } else if (p > 0) {
        // The leading dimension of W is width while only p columns are read, so the intercept at
        // the end of each output's row is skipped. A beta of 0 overwrites Z, whatever it held.
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(range.rows),
                    static_cast<int>(K), static_cast<int>(p), 1.0, problem.X + range.first * p,
                    static_cast<int>(p), W, static_cast<int>(width), 0.0, Z, static_cast<int>(K));
    } else {
        // Without features the scores are the intercepts alone; Z has to be cleared because the
        // loop below adds to it.
        std::fill(Z, Z + range.rows * K, 0.0);
    }
    // X holds no constant column, so the intercept's term is added once the products have written
    // Z; doing it earlier would let them overwrite it.
    if (problem.fit_intercept) {
        for (std::size_t i = 0; i < range.rows; ++i) {
            for (std::size_t k = 0; k < K; ++k) {
                Z[i * K + k] += problem.intercept_value * W[k * width + p];
            }
        }
    }
}

// Turns the scores of a block into probabilities in place (the sigmoid of
// the single score, or the softmax over the scores) and returns the block's
// weighted loss. The exponentials of a whole block are taken at once, by the
// vectorised exponential.
double block_probabilities(const LogisticProblem& problem, BlockRange range, double* Z) {
    const std::size_t K = problem.outputs;
    double loss = 0.0;
    if (K == 1) {
        // exp(-|z|) <= 1 never overflows; the sigmoid and log(1 + e^z) are
        // both written with it.
        std::vector<double> small(range.rows);
        for (std::size_t i = 0; i < range.rows; ++i) small[i] = -std::abs(Z[i]);
        exp_in_place(small.data(), range.rows);
        // A copy, since e^-|z| itself is still needed for the sigmoid below.
        std::vector<double> softplus(small);
        log1p_in_place(softplus.data(), range.rows);
        for (std::size_t i = 0; i < range.rows; ++i) {
            const std::size_t sample = range.first + i;
            const double z = Z[i];
            const double e = small[i];
            const double positive = z > 0.0 ? z : 0.0;
            // log(1 + e^z) is max(z, 0) + log(1 + e^-|z|), and label 1 subtracts z. For z = 2,
            // label 1 and weight 1, e is 0.135 and the loss 2 + 0.127 - 2 = 0.127. A label other
            // than 1 counts as the negative class.
            loss += problem.weights[sample] *
                    ((positive + softplus[i]) - (problem.labels[sample] == 1 ? z : 0.0));
            // Both branches equal 1 / (1 + e^-z) but use only e^-|z|: z = 2 gives 1 / 1.135 =
            // 0.881 and z = -2 gives 0.135 / 1.135 = 0.119.
            Z[i] = z >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
        }
        return loss;
    }
    // The exponentials overwrite the scores, so the labelled score and the largest one are saved
    // for the loss, both before the shift.
    std::vector<double> own(range.rows);
    std::vector<double> largest(range.rows);
    for (std::size_t i = 0; i < range.rows; ++i) {
        double* scores = Z + i * K;
        largest[i] = *std::max_element(scores, scores + K);
        // The label is used as an index here, so with several outputs it must lie in 0 to K - 1.
        own[i] = scores[problem.labels[range.first + i]];
        // Subtracting the row's largest score leaves the softmax unchanged and makes every
        // exponent at most 0, so large scores cannot overflow.
        for (std::size_t k = 0; k < K; ++k) scores[k] -= largest[i];
    }
    exp_in_place(Z, range.rows * K);
    // Each sum is at least 1, the exponential of the largest score.
    std::vector<double> sums(range.rows);
    for (std::size_t i = 0; i < range.rows; ++i) {
        const double* scores = Z + i * K;
        double sum = 0.0;
        for (std::size_t k = 0; k < K; ++k) sum += scores[k];
        sums[i] = sum;
    }
    std::vector<double> logs(sums);
    log_in_place(logs.data(), range.rows);
    for (std::size_t i = 0; i < range.rows; ++i) {
        // The log of the sum of exponentials is the largest score plus the log of the shifted sum.
        // Scores 1000 and 1001 with label 0 shift to -1 and 0, their exponentials sum to 1.368,
        // and the loss per unit weight is 1001 + 0.313 - 1000 = 1.313. The probabilities become
        // 0.269 and 0.731.
        loss += problem.weights[range.first + i] * (largest[i] + logs[i] - own[i]);
        double* scores = Z + i * K;
        for (std::size_t k = 0; k < K; ++k) scores[k] /= sums[i];
    }
    return loss;
}

// Sum of squares over the penalised parameters only. Callers multiply it by l2 / 2, whose
// derivative is the l2 * W[j] added to the gradients; the two must select the same entries.
double penalised_square(const LogisticProblem& problem, const std::vector<double>& W) {
    double sum = 0.0;
    for (std::size_t j = 0; j < W.size(); ++j) {
        if (problem.penalised(j)) sum += W[j] * W[j];
    }
    return sum;
}

// Residuals s_i (p_ik - [y_i = k]) in place of the block's probabilities.
void block_residuals(const LogisticProblem& problem, BlockRange range, double* Z) {
    // These are the derivatives of the weighted loss with respect to the scores, so multiplying
    // them by X transposed gives the gradient. Z must already hold probabilities, that is,
    // block_probabilities has to run first.
    const std::size_t K = problem.outputs;
    for (std::size_t i = 0; i < range.rows; ++i) {
        const std::size_t sample = range.first + i;
        const int label = problem.labels[sample];
        for (std::size_t k = 0; k < K; ++k) {
            // With one output the target is whether the label is 1; with several it is 1 for the
            // label's own output and 0 for the others. Probability 0.881, label 1 and weight 2
            // give a residual of 2 * (0.881 - 1) = -0.238.
            const double target =
                K == 1 ? (label == 1 ? 1.0 : 0.0) : (static_cast<int>(k) == label ? 1.0 : 0.0);
            Z[i * K + k] = problem.weights[sample] * (Z[i * K + k] - target);
        }
    }
}

// The value on a sparse X, and with keep the residuals of every block and
// their sums per output, from which sparse_gradient then forms X^T R by row
// groups: a block's own partial gradient, as the dense pass keeps, would be
// as wide as the whole of X's columns for every block.
double sparse_value(const LogisticProblem& problem, const std::vector<double>& W,
                    KeptResiduals* keep) {
    const std::size_t K = problem.outputs;
    const std::size_t blocks = block_count(problem.samples, pass_rows);
    // One output reads W itself, feature by feature already.
    const std::vector<double> C =
        K == 1 ? std::vector<double>() : coefficients_by_feature(problem, W.data());
    const double* by_feature = K == 1 ? W.data() : C.data();
    std::vector<double> losses(blocks, 0.0);
    if (keep) {
        keep->residuals.resize(problem.samples * K);
        // Set to zero on each call because the blocks add into it; sums left by an evaluation at
        // an earlier W would otherwise enter the next gradient.
        keep->intercept_sums.assign(blocks * K, 0.0);
    }
    thread_local tbb::affinity_partitioner affinity;
    tbb::parallel_for(
        std::size_t{0}, blocks,
        [&](std::size_t block) {
            check_interruption();
            const BlockRange range = block_range(block, pass_rows, problem.samples);
            std::vector<double> own;
            double* Z = nullptr;
            if (keep) {
                // Blocks cover disjoint rows, so they can write into the shared residuals without
                // locking. For the value alone, the scores live in a buffer that ends with the
                // block.
                Z = keep->residuals.data() + range.first * K;
            } else {
                own.resize(range.rows * K);
                Z = own.data();
            }
            block_scores(problem, W.data(), by_feature, range, Z);
            losses[block] = block_probabilities(problem, range, Z);
            if (!keep) return;
            block_residuals(problem, range, Z);
            // One set of sums per block keeps threads off each other's entries and lets
            // sparse_gradient add them in a fixed order.
            double* sums = keep->intercept_sums.data() + block * K;
            for (std::size_t i = 0; i < range.rows; ++i) {
                for (std::size_t k = 0; k < K; ++k) sums[k] += Z[i * K + k];
            }
        },
        affinity);
    // Added in block order after the parallel loop, so rounding does not vary with the scheduling
    // of the blocks.
    double value = 0.0;
    for (double loss : losses) value += loss;
    return value + 0.5 * problem.l2 * penalised_square(problem, W);
}

// Second stage of a sparse evaluation: kept must come from sparse_value at this same W, because
// the l2 term is taken from W while the residuals carry the data term.
void sparse_gradient(const LogisticProblem& problem, const std::vector<double>& W,
                     const KeptResiduals& kept, std::vector<double>& gradient) {
    const std::size_t K = problem.outputs;
    const std::size_t p = problem.features;
    const std::size_t width = problem.width();
    // The block count is recovered from the stored sums, so it agrees with the one sparse_value
    // used.
    const std::size_t blocks = kept.intercept_sums.size() / K;
    const std::vector<double> product =
        sparse_transposed_product(*problem.sparse, kept.residuals.data(), K, false);
    gradient.assign(problem.parameters(), 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        // The product comes feature by feature with K values each, while the gradient has the
        // layout of W, one row of width entries per output; this transposes it.
        for (std::size_t j = 0; j < p; ++j) gradient[k * width + j] = product[j * K + k];
        if (problem.fit_intercept) {
            double sum = 0.0;
            for (std::size_t block = 0; block < blocks; ++block) {
                sum += kept.intercept_sums[block * K + k];
            }
            // The derivative for a constant column is that constant times the sum of the
            // residuals, so no row of X is needed for it.
            gradient[k * width + p] = problem.intercept_value * sum;
        }
    }
    for (std::size_t j = 0; j < gradient.size(); ++j) {
        if (problem.penalised(j)) gradient[j] += problem.l2 * W[j];
    }
}

// Runs both sparse stages in one call and drops the residuals at the end. Callers that may not
// need the gradient use smooth_value_for_gradient, which keeps them.
double sparse_pass(const LogisticProblem& problem, const std::vector<double>& W,
                   std::vector<double>* gradient) {
    if (!gradient) return sparse_value(problem, W, nullptr);
    KeptResiduals kept;
    const double value = sparse_value(problem, W, &kept);
    sparse_gradient(problem, W, kept, *gradient);
    return value;
}

// One pass; gradient == nullptr for the value alone.
double pass(const LogisticProblem& problem, const std::vector<double>& W,
            std::vector<double>* gradient) {
    if (problem.sparse) return sparse_pass(problem, W, gradient);
    const std::size_t K = problem.outputs;
    const std::size_t p = problem.features;
    const std::size_t width = problem.width();
    const std::size_t size = problem.parameters();
    const std::size_t blocks = block_count(problem.samples, pass_rows);
    std::vector<double> losses(blocks, 0.0);
    // One full gradient per block, or nothing at all when only the value is wanted.
    std::vector<double> partial_gradients(gradient ? blocks * size : 0, 0.0);
    // A solver's passes follow one another on its calling thread; replaying
    // the previous pass's assignment of blocks to threads finds each block
    // in the cache of the core that read it last (stealing still balances).
    // The sums do not depend on which thread computes a block.
    thread_local tbb::affinity_partitioner affinity;
    tbb::parallel_for(
        std::size_t{0}, blocks,
        [&](std::size_t block) {
            check_interruption();
            const BlockRange range = block_range(block, pass_rows, problem.samples);
            std::vector<double> Z(range.rows * K);
            block_scores(problem, W.data(), nullptr, range, Z.data());
            losses[block] = block_probabilities(problem, range, Z.data());
            if (!gradient) return;
            block_residuals(problem, range, Z.data());
            double* G = partial_gradients.data() + block * size;
            if (p > 0 && K == 1) {
                cblas_dgemv(CblasRowMajor, CblasTrans, static_cast<int>(range.rows),
                            static_cast<int>(p), 1.0, problem.X + range.first * p,
                            static_cast<int>(p), Z.data(), 1, 0.0, G, 1);
            } else if (p > 0 && K <= most_small_outputs) {
                small_transposed_scores(problem.X + range.first * p, p, range.rows, p, Z.data(), K,
                                        G, width);
            } else if (p > 0) {
                // Forms R^T X, one row per output, directly in the layout of W: the leading
                // dimension width leaves each row's intercept entry untouched for the code below.
                cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(K),
                            static_cast<int>(p), static_cast<int>(range.rows), 1.0, Z.data(),
                            static_cast<int>(K), problem.X + range.first * p, static_cast<int>(p),
                            0.0, G, static_cast<int>(width));
            }
            if (problem.fit_intercept) {
                for (std::size_t k = 0; k < K; ++k) {
                    double sum = 0.0;
                    for (std::size_t i = 0; i < range.rows; ++i) sum += Z[i * K + k];
                    G[k * width + p] = problem.intercept_value * sum;
                }
            }
        },
        affinity);
    double value = 0.0;
    for (double loss : losses) value += loss;
    // The penalty belongs to the whole objective, not to a block, so its value and its gradient
    // are added once, after the blocks are summed.
    value += 0.5 * problem.l2 * penalised_square(problem, W);
    if (gradient) {
        gradient->assign(size, 0.0);
        for (std::size_t block = 0; block < blocks; ++block) {
            const double* G = partial_gradients.data() + block * size;
            for (std::size_t j = 0; j < size; ++j) (*gradient)[j] += G[j];
        }
        for (std::size_t j = 0; j < size; ++j) {
            if (problem.penalised(j)) (*gradient)[j] += problem.l2 * W[j];
        }
    }
    return value;
}

// Rows of the block with the intercept's constant column appended.
std::vector<double> extended_rows(const LogisticProblem& problem, BlockRange range) {
    // Copies rows of the dense X, so that the intercept becomes an ordinary column in the matrix
    // products; problem.X has to be set, and sparse callers avoid this path.
    const std::size_t p = problem.features;
    const std::size_t width = problem.width();
    std::vector<double> rows(range.rows * width);
    for (std::size_t i = 0; i < range.rows; ++i) {
        const double* source = problem.X + (range.first + i) * p;
        std::copy(source, source + p, rows.data() + i * width);
        if (problem.fit_intercept) rows[i * width + p] = problem.intercept_value;
    }
    return rows;
}

// Adds X~^T diag(c) X~ of the block into the (row, column) block of H.
void add_weighted_gram(const std::vector<double>& rows, const std::vector<double>& c,
                       std::size_t width, std::size_t size, std::size_t row_block,
                       std::size_t column_block, std::vector<double>& scaled,
                       std::vector<double>& product, double* H) {
    // Only one of the two factors is scaled by c. Splitting c into square roots would not work,
    // because the curvature between two different outputs is negative or zero.
    const std::size_t n = c.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < width; ++a) scaled[i * width + a] = c[i] * rows[i * width + a];
    }
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(width),
                static_cast<int>(width), static_cast<int>(n), 1.0, rows.data(),
                static_cast<int>(width), scaled.data(), static_cast<int>(width), 0.0,
                product.data(), static_cast<int>(width));
    for (std::size_t a = 0; a < width; ++a) {
        for (std::size_t b = 0; b < width; ++b) {
            // Shifts the width x width product to its pair of outputs. With width 3 and two
            // outputs (size 6), entry (1, 2) of the pair (0, 1) goes to H[1 * 6 + 3 + 2] = H[11].
            H[(row_block * width + a) * size + column_block * width + b] += product[a * width + b];
        }
    }
}

}  // namespace

double smooth_objective(const LogisticProblem& problem, const std::vector<double>& W,
                        std::vector<double>& gradient) {
    return pass(problem, W, &gradient);
}

// Gives the value now and leaves in evaluation what the gradient needs: the residuals on a sparse
// X, the finished gradient on a dense one. A caller that rejects this W thereby avoids the sparse
// transposed product.
double smooth_value_for_gradient(const LogisticProblem& problem, const std::vector<double>& W,
                                 SmoothEvaluation& evaluation) {
    if (problem.sparse) return sparse_value(problem, W, &evaluation.kept);
    return pass(problem, W, &evaluation.gradient);
}

// Completes smooth_value_for_gradient and must be given the same W. On a dense X it swaps the
// stored gradient out and leaves the caller's old vector in its place, so each evaluation can be
// turned into a gradient once.
void gradient_of_evaluation(const LogisticProblem& problem, const std::vector<double>& W,
                            SmoothEvaluation& evaluation, std::vector<double>& gradient) {
    if (problem.sparse) {
        sparse_gradient(problem, W, evaluation.kept, gradient);
    } else {
        gradient.swap(evaluation.gradient);
    }
}

// Skips the residuals and the product with X transposed, which suits the trial points of a line
// search.
double smooth_value(const LogisticProblem& problem, const std::vector<double>& W) {
    return pass(problem, W, nullptr);
}

// Kept apart from the smooth value because it has no derivative at zero; fit_logistic adds it to
// form the full objective.
double l1_penalty(const LogisticProblem& problem, const std::vector<double>& W) {
    if (problem.l1 == 0.0) return 0.0;
    double sum = 0.0;
    for (std::size_t j = 0; j < W.size(); ++j) {
        if (problem.penalised(j)) sum += std::abs(W[j]);
    }
    return problem.l1 * sum;
}

// The Hessian of the loss at W consists of K x K blocks, each X~^T diag(c) X~ with X~ the rows
// extended by the intercept and c the weighted curvature of a pair of outputs. The result is a
// full symmetric matrix with l2 on the penalised diagonal entries, in the parameter order of W.
std::vector<double> smooth_hessian(const LogisticProblem& problem, const std::vector<double>& W) {
    const std::size_t K = problem.outputs;
    const std::size_t width = problem.width();
    const std::size_t size = problem.parameters();
    // Bounds the number of partial matrices. For 1000 parameters the budget of 4194304 doubles
    // allows 4; 10000 samples would make 20 blocks of 512 rows, so the rows double to 4096 and 3
    // blocks remain. At least one block is always allowed, even where a single matrix exceeds the
    // budget, which also ensures that the doubling ends.
    const std::size_t most_blocks =
        std::max<std::size_t>(1, hessian_budget / std::max<std::size_t>(1, size * size));
    std::size_t rows_per_block = pass_rows;
    while (block_count(problem.samples, rows_per_block) > most_blocks) rows_per_block *= 2;
    const std::size_t blocks = block_count(problem.samples, rows_per_block);
    std::vector<double> partial(blocks * size * size, 0.0);
    const std::vector<double> C =
        problem.sparse ? coefficients_by_feature(problem, W.data()) : std::vector<double>();
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        check_interruption();
        const BlockRange range = block_range(block, rows_per_block, problem.samples);
        std::vector<double> P(range.rows * K);
        block_scores(problem, W.data(), C.data(), range, P.data());
        // Called for the probabilities it leaves in P; the loss it returns is not needed here.
        block_probabilities(problem, range, P.data());
        const std::vector<double> rows =
            problem.sparse ? std::vector<double>() : extended_rows(problem, range);
        std::vector<double> scaled(rows.size());
        std::vector<double> product(problem.sparse ? 0 : width * width);
        std::vector<double> c(range.rows);
        double* H = partial.data() + block * size * size;
        for (std::size_t k = 0; k < K; ++k) {
            // The curvature is the same for (k, l) and (l, k), so pairs with l below k are left to
            // the mirroring at the end.
            for (std::size_t l = k; l < K; ++l) {
                for (std::size_t i = 0; i < range.rows; ++i) {
                    const double pk = P[i * K + k];
                    const double pl = P[i * K + l];
                    // Derivative of probability k with respect to score l. Probabilities 0.7 and
                    // 0.2 give 0.7 - 0.49 = 0.21 for the first output with itself and -0.14
                    // between the two.
                    const double curvature =
                        K == 1 ? pk * (1.0 - pk) : (k == l ? pk : 0.0) - pk * pl;
                    c[i] = problem.weights[range.first + i] * curvature;
                }
                if (!problem.sparse) {
                    add_weighted_gram(rows, c, width, size, k, l, scaled, product, H);
                    continue;
                }
                for (std::size_t i = 0; i < range.rows; ++i) {
                    add_sparse_outer_product(*problem.sparse, range.first + i, c[i],
                                             problem.fit_intercept, problem.intercept_value, H,
                                             size, k * width, l * width);
                }
            }
        }
    });
    std::vector<double> hessian(size * size, 0.0);
    for (std::size_t block = 0; block < blocks; ++block) {
        const double* H = partial.data() + block * size * size;
        for (std::size_t j = 0; j < size * size; ++j) hessian[j] += H[j];
    }
    if (problem.sparse) {
        // The sparse products fill the upper triangle of each output pair's
        // block (itself symmetric) alone; the blocks right of the diagonal
        // need their lower triangles before the whole is mirrored.
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t l = k + 1; l < K; ++l) {
                for (std::size_t a = 0; a < width; ++a) {
                    for (std::size_t b = 0; b < a; ++b) {
                        // Reads only entries above the block's diagonal and writes only below it,
                        // so no value is used after being changed.
                        hessian[(k * width + a) * size + l * width + b] =
                            hessian[(k * width + b) * size + l * width + a];
                    }
                }
            }
        }
    }
    // Only the blocks on and above the diagonal were summed; the upper
    // triangle is the Hessian, mirrored so both triangles agree bit for bit.
    for (std::size_t r = 0; r < size; ++r) {
        // Row s lies above row r, so the source is in the upper triangle, which this loop changes
        // only on the diagonal.
        for (std::size_t s = 0; s < r; ++s) hessian[r * size + s] = hessian[s * size + r];
        if (problem.penalised(r)) hessian[r * size + r] += problem.l2;
    }
    return hessian;
}

// X~^T diag(weights) X~, with X~ the rows extended by the intercept, estimated from a sample of
// about most_rows rows when X has many more. The matrix is width x width, shared by all outputs,
// and contains neither curvature nor l2.
std::vector<double> weighted_gram(const LogisticProblem& problem, std::size_t most_rows) {
    const std::size_t width = problem.width();
    // Rows are taken in chunks of gram_chunk; a sample keeps every stride-th
    // chunk, so that it spans the whole of X (whose rows may be sorted).
    const std::size_t chunks = block_count(problem.samples, gram_chunk);
    // For 10000 samples and most_rows 1000 there are 157 chunks, of which 15 may be kept; the
    // stride is 157 / 15 rounded up, 11, and chunks 0, 11, up to 154 are read, 15 in all or 960
    // rows. At least one chunk is kept, so a most_rows below 64 still reads up to 64 rows.
    const std::size_t kept_chunks = std::max<std::size_t>(1, most_rows / gram_chunk);
    const std::size_t stride = std::max<std::size_t>(1, (chunks + kept_chunks - 1) / kept_chunks);
    const std::size_t sampled = (chunks + stride - 1) / stride;
    const std::size_t chunks_per_task = pass_rows / gram_chunk;
    const std::size_t most_tasks =
        std::max<std::size_t>(1, hessian_budget / std::max<std::size_t>(1, width * width));
    // A task starts at 512 / 64 = 8 chunks and doubles until the partial matrices of all tasks fit
    // the budget, as in smooth_hessian.
    std::size_t task_chunks = chunks_per_task;
    while (block_count(sampled, task_chunks) > most_tasks) task_chunks *= 2;
    const std::size_t tasks = block_count(sampled, task_chunks);
    std::vector<double> partial(tasks * width * width, 0.0);
    std::vector<double> sampled_weights(tasks, 0.0);
    tbb::parallel_for(std::size_t{0}, tasks, [&](std::size_t task) {
        check_interruption();
        const std::size_t first = task * task_chunks;
        const std::size_t last = std::min(sampled, first + task_chunks);
        std::vector<double> rows;
        double weight = 0.0;
        if (problem.sparse) {
            double* G = partial.data() + task * width * width;
            for (std::size_t t = first; t < last; ++t) {
                // t counts sampled chunks; multiplying by the stride turns it into the position of
                // the chunk in X.
                const BlockRange range = block_range(t * stride, gram_chunk, problem.samples);
                for (std::size_t i = 0; i < range.rows; ++i) {
                    const double sample_weight = problem.weights[range.first + i];
                    weight += sample_weight;
                    // The weight multiplies the row's outer product directly. Both offsets are 0
                    // because the matrix has a single block rather than one per pair of outputs.
                    add_sparse_outer_product(*problem.sparse, range.first + i, sample_weight,
                                             problem.fit_intercept, problem.intercept_value, G,
                                             width, 0, 0);
                }
            }
            sampled_weights[task] = weight;
            return;
        }
        for (std::size_t t = first; t < last; ++t) {
            const BlockRange range = block_range(t * stride, gram_chunk, problem.samples);
            std::vector<double> chunk = extended_rows(problem, range);
            for (std::size_t i = 0; i < range.rows; ++i) {
                const double sample_weight = problem.weights[range.first + i];
                weight += sample_weight;
                // Scaling each row by the root of its weight makes the plain product of the rows
                // with themselves the weighted one, so the symmetric routine can be used. This
                // needs weights that are not negative.
                const double root = std::sqrt(sample_weight);
                for (std::size_t a = 0; a < width; ++a) chunk[i * width + a] *= root;
            }
            // The sampled chunks are apart from each other in X, so they are gathered into one
            // contiguous matrix for a single product per task.
            rows.insert(rows.end(), chunk.begin(), chunk.end());
        }
        sampled_weights[task] = weight;
        // Computes the upper triangle alone, about half the work of a general product; the lower
        // part of the partial matrix stays zero and is not read below.
        cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, static_cast<int>(width),
                    static_cast<int>(rows.size() / width), 1.0, rows.data(),
                    static_cast<int>(width), 0.0, partial.data() + task * width * width,
                    static_cast<int>(width));
    });
    std::vector<double> gram(width * width, 0.0);
    double weight = 0.0;
    for (std::size_t task = 0; task < tasks; ++task) {
        const double* G = partial.data() + task * width * width;
        for (std::size_t a = 0; a < width; ++a) {
            for (std::size_t b = a; b < width; ++b) gram[a * width + b] += G[a * width + b];
        }
        weight += sampled_weights[task];
    }
    if (stride > 1) {
        // The sample's weights stand for all of them.
        double total = 0.0;
        for (std::size_t i = 0; i < problem.samples; ++i) total += problem.weights[i];
        if (!(weight > 0.0)) return weighted_gram(problem, problem.samples);
        // Scales the sums from the sampled weight to the total: with unit weights, 960 rows out of
        // 10000 give a factor of about 10.4.
        for (double& value : gram) value *= total / weight;
    }
    // The sums and the scaling matter only in the upper triangle; copying it last makes both
    // triangles identical.
    for (std::size_t a = 0; a < width; ++a) {
        for (std::size_t b = 0; b < a; ++b) gram[a * width + b] = gram[b * width + a];
    }
    return gram;
}

// The diagonal of the full, unsampled weighted Gram matrix, without forming the matrix: entry j is
// the sum of weight times x_ij squared. It serves where width x width values would be too many.
std::vector<double> weighted_squares(const LogisticProblem& problem) {
    std::vector<double> squares;
    if (problem.sparse) {
        // The weights take the place of the residuals of a single output, so one transposed
        // product yields all the column sums.
        squares = sparse_transposed_product(*problem.sparse, problem.weights, 1, true);
    } else {
        const std::size_t p = problem.features;
        squares.assign(p, 0.0);
        for (std::size_t i = 0; i < problem.samples; ++i) {
            const double* row = problem.X + i * p;
            const double weight = problem.weights[i];
            for (std::size_t j = 0; j < p; ++j) squares[j] += weight * row[j] * row[j];
        }
    }
    if (problem.fit_intercept) {
        double total = 0.0;
        for (std::size_t i = 0; i < problem.samples; ++i) total += problem.weights[i];
        // The constant column contributes the square of its value for each unit of weight: a total
        // weight of 10 and an intercept value of 2 give 40. It is appended last to match the
        // intercept's position after the p features in W.
        squares.push_back(total * problem.intercept_value * problem.intercept_value);
    }
    return squares;
}
