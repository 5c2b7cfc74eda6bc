#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "svm/kernel_cache.h"
#include "svm/kernel_evaluator.h"
#include "svm/sparse_samples.h"

struct DualSolverSettings {
    // Stop once the largest violation of the optimality conditions,
    // max over I_up of -y G minus min over I_low of -y G, is at most tol.
    double tol = 1e-3;
    bool shrinking = true;
    std::size_t cache_bytes = 200u << 20;
    // A negative limit leaves only the solver's own guard against cycling.
    long long max_iter = -1;
    // Called every few hundred steps from the thread that runs the solver;
    // it may throw to abandon the solve.
    std::function<void()> checkpoint;
};

struct DualSolution {
    // In the order of the samples given; decision f(x) = sum_k alpha_k y_k
    // K(x_k, x) - rho.
    std::vector<double> alphas;
    double rho = 0.0;
    // 1/2 alpha' Q alpha - sum alpha, Q_kl = y_k y_l K(x_k, x_l).
    double objective = 0.0;
    long long iterations = 0;
    bool hit_iteration_limit = false;
};

// Sequential minimal optimisation of the two-class dual
//   min 1/2 a'Qa - e'a  subject to  y'a = 0, 0 <= a_k <= C_k,
// choosing each pair by the second-order rule of Fan, Chen and Lin (2005),
// with shrinking of samples that sit at a bound and are unlikely to move,
// and kernel columns kept in a least-recently-used cache. Samples are kept
// in an order whose first `active` entries are the unshrunk ones, so every
// kernel column the solver reads is a contiguous prefix.
//
// Samples holds the training samples (FeatureMajorSamples for dense X,
// SparseRowSamples for CSR X): their count, squared norms, exchange, and the
// inner products of one loaded query sample against a range of samples.
// Both give every inner product the same bits, so the solver takes the same
// steps on the same data in either layout.
template <class Samples>
class DualSolver {
public:
    // labels +1/-1; upper_bounds C_k > 0, one per sample.
    DualSolver(Samples samples, const double* labels, const double* upper_bounds,
               const SvcKernelParameters& kernel, const DualSolverSettings& settings);

    DualSolution solve();

private:
    enum class Bound : char { Lower, Upper, Free };

    // The best candidate of one chunk of a scan; chunks are combined in
    // order, so the result is the serial scan's whatever runs them.
    struct ChunkBest {
        double value;
        std::size_t index;
        double largest_low;
    };

    // Runs scan(chunk, begin, end) over fixed chunks of [0, active), in
    // parallel when there are many.
    template <class Scan>
    void scan_chunks(const Scan& scan);

    bool select_working_set(std::size_t& i, std::size_t& j);
    void take_step(std::size_t i, std::size_t j);
    void shrink();
    void reconstruct_gradient();
    double compute_rho() const;

    // Q_kl for k in [0, length), computed as needed (in parallel).
    const CachedKernelValue* column(std::size_t l, std::size_t length);
    void swap_samples(std::size_t a, std::size_t b);
    void update_bound(std::size_t k);
    bool shrinkable(std::size_t k, double up_violation, double low_violation) const;

    const SvcKernelParameters kernel;
    const DualSolverSettings settings;
    const std::size_t n;
    Samples samples;
    KernelCache cache;

    std::vector<double> y;
    std::vector<double> upper;
    std::vector<double> alpha;
    std::vector<double> gradient;
    // sum over samples l at their upper bound of C_l Q_kl: the part of the
    // gradient a shrunk sample needs to be brought back exactly.
    std::vector<double> bounded_gradient;
    std::vector<double> diagonal;
    std::vector<Bound> bound;
    // Bit flags: in_up, the samples whose -y G may still rise (alpha can
    // grow for y = +1, shrink for y = -1); in_low, those whose y G may.
    std::vector<unsigned char> membership;
    std::vector<std::size_t> original_index;
    std::size_t active;
    bool unshrunk = false;
    // The largest -y G over I_up and where it is, found while a step updates
    // the gradient, so that the next selection need not scan for it again.
    bool up_scan_ready = false;
    double scanned_up_violation = 0.0;
    std::size_t scanned_up_index = 0;
    typename Samples::Query query;
    std::vector<ChunkBest> chunk_best;
    // Per sample, the candidate values of the current scan (NaN where a
    // sample is not a candidate), written by a branch-free pass and then
    // searched in order.
    std::vector<double> candidate_values;
    std::vector<double> low_values;
};

// rows: n x dimension sample-major.
DualSolution solve_svc_dual(const double* rows, std::size_t n, std::size_t dimension,
                            const double* labels, const double* upper_bounds,
                            const SvcKernelParameters& kernel, const DualSolverSettings& settings);

// The samples are rows[0 .. n) of X, in that order; labels and upper_bounds
// follow the same order.
template <class Index>
DualSolution solve_svc_dual_sparse(const CsrMatrixView<Index>& X, const std::int64_t* rows,
                                   std::size_t n, const double* labels, const double* upper_bounds,
                                   const SvcKernelParameters& kernel,
                                   const DualSolverSettings& settings);
