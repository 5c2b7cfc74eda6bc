#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "svm/dual_solver.h"
#include "svm/kernel_cache.h"
#include "svm/kernel_evaluator.h"

// Samples a sparse two-class dual must have before the working-set solver
// takes it over from the pair-at-a-time one: below this, the whole problem
// fits a handful of working sets and the pair solver's columns are cheap.
constexpr std::size_t working_set_threshold = 4096;

// The two-class dual of DualSolver, min 1/2 a'Qa - e'a subject to y'a = 0,
// 0 <= a_k <= C_k, solved a working set at a time (the decomposition of
// ThunderSVM and oneDAL): each outer step picks up to `size` samples among
// the largest violators of the optimality conditions, half of them new and
// half kept from the last set, computes the kernel rows of the new ones in
// one batch of parallel tasks, runs the pair steps of the second-order rule
// on the sub-problem with its sub-kernel in memory, and then moves the whole
// gradient by one product of the rows with the change of the coefficients.
// It stops on libsvm's criterion over all samples (largest violation at most
// tol), so the optimum is the pair solver's within that tolerance; the path
// differs, so the coefficients agree to the tolerance, not to the bit.
// Rows stay cached while the budget allows. Every step runs in a fixed
// order and every task writes its own values, so the result is the same at
// any thread count.
template <class Samples>
class WorkingSetSolver {
public:
    WorkingSetSolver(Samples samples, const double* labels, const double* upper_bounds,
                     const SvcKernelParameters& kernel, const DualSolverSettings& settings);

    DualSolution solve();

    // The size of the working set for n samples within a cache budget, 0
    // when the budget holds too few rows for the method to pay.
    static std::size_t working_set_size(std::size_t n, std::size_t cache_bytes);

private:
    bool select_working_set();
    void load_rows();
    void build_sub_kernel();
    // Pair steps on the working set; returns false once the iteration limit
    // is reached.
    bool solve_sub_problem(long long& iterations, long long limit);
    void update_gradient();
    double compute_rho() const;
    bool in_up(std::size_t k) const;
    bool in_low(std::size_t k) const;

    const SvcKernelParameters kernel;
    const DualSolverSettings settings;
    const std::size_t n;
    Samples samples;
    std::size_t size;

    std::vector<double> y;
    std::vector<double> upper;
    std::vector<double> alpha;
    std::vector<double> gradient;
    std::vector<double> diagonal;

    // The working set, newest members first, and its coefficients before
    // the sub-problem moved them.
    std::vector<std::size_t> members;
    std::vector<double> previous_alpha;
    std::vector<unsigned char> chosen;
    // Per sample: bit 1 in I_up, bit 2 in I_low, as of the last selection.
    std::vector<unsigned char> membership;

    // Row cache: slot s holds Q_k. for k = slot_owner[s]; slot_of[k] is the
    // slot or none. A slot's stamp is the outer step that last used it.
    std::size_t slot_count = 0;
    std::unique_ptr<CachedKernelValue[]> row_values;
    std::vector<std::size_t> slot_of;
    std::vector<std::size_t> slot_owner;
    std::vector<long long> slot_stamp;
    long long outer_step = 0;

    // The sub-problem: Q restricted to the working set (row a, column b at
    // a * members.size() + b), and local copies of its entries.
    std::vector<CachedKernelValue> sub_kernel;
    std::vector<CachedKernelValue> previous_sub_kernel;
    std::size_t previous_members = 0;
    // Members at the end of the set that were the first of the last one.
    std::size_t kept_count = 0;
    std::vector<double> local_alpha;
    std::vector<double> local_gradient;
    std::vector<double> local_y;
    std::vector<double> local_upper;
    std::vector<double> local_diagonal;
    std::vector<double> up_values;
    std::vector<double> low_values;

    std::vector<std::size_t> up_order;
    std::vector<std::size_t> low_order;
    std::vector<double> ranking;
};
