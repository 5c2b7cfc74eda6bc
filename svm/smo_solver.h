#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "svm/training_kernel.h"

struct SmoSettings {
    double C = 1.0;
    double tol = 1e-3;
    // Sweeps go on while the pass count stays below this limit.
    long long pass_limit = 100;
    // Hard bound on the number of sweeps, whatever the data does.
    std::size_t sweep_cap = 10000;
};

// Sequential minimal optimisation of the two-class dual with box [0, C]: one
// sweep visits every active sample, pairs a KKT violator with the active
// partner whose cached error differs most from its own, and takes the
// analytic two-coefficient step. A bookkeeping step after every visit that
// does not stop early shrinks the active set and counts passes without
// change.
//
// Every decision value f_k is, by definition, the sum over l in index order of
// alpha_l * y_l * K(x_l, x_k), plus b. Recomputing all of them after each step
// is cubic in n per sweep, so the solver keeps, beside each exactly computed
// value, a running approximation with a rigorous bound on its distance from
// the exact sum. A threshold test that the bound already decides needs no
// exact sum; otherwise the exact sum is formed. Terms with a zero coefficient
// add an exact zero when every kernel value and label is finite and are then
// left out. Decisions, and so every coefficient, are exactly those of the
// plain computation.
class SmoSolver {
public:
    SmoSolver(const TrainingKernel& kernel, const std::vector<double>& labels,
              const SmoSettings& settings);
    // The solver keeps references to the kernel and the labels: temporaries
    // would dangle as soon as the constructor returns.
    SmoSolver(TrainingKernel&&, const std::vector<double>&, const SmoSettings&) = delete;
    SmoSolver(const TrainingKernel&, std::vector<double>&&, const SmoSettings&) = delete;
    SmoSolver(TrainingKernel&&, std::vector<double>&&, const SmoSettings&) = delete;

    // Trains from alphas = 0, b = 0, errors_k = -y_k and every sample active.
    void run();

    std::vector<double> alphas;
    double bias = 0.0;
    std::vector<double> errors;
    std::vector<double> active;
    std::size_t sweeps = 0;

private:
    struct SweepSummary {
        std::size_t visited = 0;
        std::size_t bookkeeping_steps = 0;
    };

    SweepSummary sweep();
    void visit(std::size_t i, SweepSummary& summary);
    void bookkeeping();
    void shrink();
    void reactivate_all();
    void store_error(std::size_t k, double value);

    bool violates_kkt(std::size_t i, double& error);
    bool should_shrink(std::size_t k);

    // Exact decision value of the current model (cached until it changes).
    double decision(std::size_t k);
    // Largest possible |exact f_k - approximation_k|.
    double approximation_radius(std::size_t k);
    double exact_sum_error();

    // Stores a coefficient; returns the previous alpha_l * y_l.
    double set_alpha(std::size_t l, double value);
    void set_bias(double value);
    const double* kernel_column(std::size_t l, std::vector<double>& scratch) const;
    // Moves every approximation by the change of coefficients i and j and of b.
    void follow_change(std::size_t i, double coefficient_change_i, std::size_t j,
                       double coefficient_change_j, double bias_change);

    const TrainingKernel& kernel;
    const std::vector<double>& y;
    const std::size_t n;
    const SmoSettings settings;
    bool skip_zero_terms;

    std::vector<double> coefficients;  // alpha_l * y_l
    std::vector<std::size_t> support;  // indices with a nonzero coefficient, ascending
    std::uint64_t version = 1;         // bumped whenever alphas or b change
    std::vector<double> exact_values;
    std::vector<std::uint64_t> exact_version;
    std::vector<double> approximation;
    std::vector<double> approximation_error;
    std::uint64_t error_bound_version = 0;
    double error_bound = 0.0;

    long long passes = 0;
    long long changes = 0;
    bool shrink_pending = true;
    std::vector<double> column_i, column_j;
    // errors_k for active samples and NaN for the others, so that the
    // partner search is one scan for the largest gap.
    std::vector<double> partner_errors;
};
