/*
 * Trains SmoSolver and a deliberately simple reference loop on the same data and requires equal
 * alphas, bias, errors, active flags and sweep counts, bit for bit. Generated samples pass through
 * stored kernel columns or plain rows into a TrainingKernel for the solver, while the reference
 * reads a dense matrix made of the same kernel values. Further tests cover the ways training ends,
 * the reactivation of shrunk samples and the kernel columns themselves. Because equality is exact,
 * a change in the order of sums or steps in either loop breaks the tests.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "svm/kernel_columns.h"
#include "svm/kernels.h"
#include "svm/smo_solver.h"
#include "svm/training_kernel.h"
#include "tests/native/check.h"

namespace {

// The training loop written the plain way: every decision value is the full
// sum over all samples, recomputed whenever it is needed, and the bookkeeping
// step recomputes every active one. The solver must reproduce it bit for bit.
struct PlainSmo {
    // Held by reference, as is y, so both must outlive the struct.
    const std::vector<double>& K;  // K(x_k, x_l) at k + l * n
    const std::vector<double>& y;
    std::size_t n;
    double C, tol;
    // Limits P, not the number of sweeps. It is tested only between sweeps, so P can pass it
    // within one.
    long long limit;
    std::size_t sweep_cap;

    // active holds 1.0 or 0.0 as flags. errors holds f - y as of the last step that touched the
    // sample, so most entries can be out of date; this staleness is part of the behaviour to
    // reproduce.
    std::vector<double> alphas, errors, active;
    double b = 0.0;
    // Q counts the pair updates of the current sweep. P counts bookkeeping steps in a row that
    // found Q at 0.
    long long P = 0, Q = 0;
    std::size_t sweeps = 0;

    // Adds the terms in index order and the bias last. Rounding depends on that order, so it must
    // not change.
    double f(std::size_t k) const {
        double sum = 0.0;
        for (std::size_t l = 0; l < n; ++l) sum += alphas[l] * y[l] * K[l + k * n];
        return sum + b;
    }

    // Shrinks the active set and advances the stopping counter. It runs after a pair update and
    // after a sample that needs none, but not after a pair that was given up.
    void bookkeeping() {
        for (std::size_t k = 0; k < n; ++k) {
            if (active[k] == 0.0) continue;
            const double v = y[k] * f(k);
            // With tol = 0.001 a sample is dropped once y * f reaches 0.999 or falls to -0.999. It
            // can then be skipped later in the same sweep.
            if (v >= 1 - tol || v <= tol - 1) active[k] = 0.0;
        }
        if (Q == 0) {
            ++P;
            // Each tenth idle step brings all samples back, so that one dropped too early gets
            // another look before P reaches the limit.
            if (P % 10 == 0) std::fill(active.begin(), active.end(), 1.0);
        } else {
            P = 0;
        }
    }

    void run() {
        alphas.assign(n, 0.0);
        errors.resize(n);
        // With all alphas and the bias at 0, f is 0 and f - y is -y.
        for (std::size_t k = 0; k < n; ++k) errors[k] = -y[k];
        active.assign(n, 1.0);
        if (n == 0) return;
        while (P < limit && sweeps < sweep_cap) {
            ++sweeps;
            Q = 0;
            std::size_t visited = 0, steps = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (active[i] == 0.0) continue;
                ++visited;
                const double E = f(i) - y[i];
                const double r = y[i] * E;
                // Written as a negated test, so that a NaN in r, for which both comparisons are
                // false, counts as needing no update.
                if (!((r < -tol && alphas[i] < C) || (r > tol && alphas[i] > 0))) {
                    bookkeeping();
                    ++steps;
                    continue;
                }
                // n means that no partner has been found yet.
                std::size_t j = n;
                double best = 0.0;
                for (std::size_t c = 0; c < n; ++c) {
                    if (c == i || active[c] == 0.0) continue;
                    // Uses the stored errors, not fresh ones. The strict comparison lets the
                    // lowest index win a tie and never picks a candidate whose difference is 0 or
                    // NaN.
                    if (std::fabs(E - errors[c]) > best) {
                        best = std::fabs(E - errors[c]);
                        j = c;
                    }
                }
                // Falls back to the next sample, wrapping at the end, whether or not it is active.
                // With n = 1 this is i itself.
                if (j == n) j = (i + 1) % n;
                // The choice of j used a stored error, but the update needs the current one.
                const double Ej = f(j) - y[j];
                const double ai = alphas[i], aj = alphas[j];
                double L, H;
                // The bounds keep both alphas within [0, C] while the pair moves along its
                // constraint line. With C = 1, ai = 0.2 and aj = 0.5, different labels give L =
                // 0.3 and H = 1. Equal labels with ai = 0.7 and aj = 0.6 also give L = 0.3 and H =
                // 1.
                if (y[i] != y[j]) {
                    L = std::max(0.0, aj - ai);
                    H = std::min(C, C + aj - ai);
                } else {
                    L = std::max(0.0, ai + aj - C);
                    H = std::min(C, ai + aj);
                }
                // Leaves without a bookkeeping step and without counting in steps, as do the two
                // other early exits below.
                if (std::fabs(L - H) < 1e-5) continue;
                const double kij = K[i + j * n], kii = K[i + i * n], kjj = K[j + j * n];
                const double eta = 2.0 * kij - kii - kjj;
                // eta is minus the squared distance of the two samples in feature space. It is 0
                // for identical samples, where the division below has no meaning.
                if (eta >= 0) continue;
                alphas[j] = std::min(std::max(aj + y[j] * (Ej - E) / eta, L), H);
                if (std::fabs(alphas[j] - aj) < 1e-5) continue;
                // Moves alpha i against alpha j, which keeps the sum of alpha * y unchanged for
                // labels of -1 and +1.
                alphas[i] = ai + y[i] * y[j] * (aj - alphas[j]);
                const double di = alphas[i] - ai, dj = alphas[j] - aj;
                // b1 is the bias that makes f(i) equal y[i] after the step, and b2 does the same
                // for j. An alpha strictly between 0 and C decides which one applies; if neither
                // is, the mean is taken.
                const double b1 = b - E - y[i] * di * kii - y[j] * dj * kij;
                const double b2 = b - Ej - y[i] * di * kij - y[j] * dj * kjj;
                if (0 < alphas[i] && alphas[i] < C) {
                    b = b1;
                } else if (0 < alphas[j] && alphas[j] < C) {
                    b = b2;
                } else {
                    b = (b1 + b2) / 2;
                }
                // Needs the new alphas and the new bias, so it comes after both. The errors of the
                // other samples are left as they were.
                errors[i] = f(i) - y[i];
                errors[j] = f(j) - y[j];
                ++Q;
                bookkeeping();
                ++steps;
            }
            // No bookkeeping step ran, so P did not grow and could not end the loop. If all
            // samples were visited, training stops; if some were inactive, all are brought back
            // for another sweep.
            if (steps == 0) {
                if (visited == n) break;
                std::fill(active.begin(), active.end(), 1.0);
            }
        }
    }
};

struct Problem {
    std::vector<double> X;  // column-major n x m
    std::vector<double> y;
    std::size_t n, m;
};

// Draws normal noise and shifts feature 0 by the separation towards the label's sign. Every third
// sample is positive, so n = 70 gives 24 positive and 46 negative labels. The same seed gives the
// same problem.
Problem blobs(std::size_t n, std::size_t m, double separation, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Problem p{std::vector<double>(n * m), std::vector<double>(n), n, m};
    for (std::size_t i = 0; i < n; ++i) {
        p.y[i] = (i % 3 == 0) ? 1.0 : -1.0;
        for (std::size_t j = 0; j < m; ++j) {
            p.X[j * n + i] = normal(engine) + (j == 0 ? separation * p.y[i] : 0.0);
        }
    }
    return p;
}

// Runs both loops with the same settings and compares their final state exactly. A NaN in a
// compared value would fail the check even if both sides had it, since NaN is not equal to itself.
void check_same_training(const TrainingKernel& kernel, const std::vector<double>& K,
                         const std::vector<double>& y, double C, double tol, long long limit) {
    SmoSettings settings;
    settings.C = C;
    settings.tol = tol;
    settings.pass_limit = limit;
    settings.sweep_cap = 2000;
    SmoSolver solver(kernel, y, settings);
    solver.run();
    PlainSmo plain{K, y, y.size(), C, tol, limit, settings.sweep_cap, {}, {}, {}};
    plain.run();
    CHECK(solver.alphas == plain.alphas);
    CHECK(solver.bias == plain.b);
    CHECK(solver.errors == plain.errors);
    CHECK(solver.active == plain.active);
    CHECK(solver.sweeps == plain.sweeps);
}

// Lazily filled rbf or poly columns over a problem, with every value also
// written out densely for the plain loop.
struct StoredKernel {
    std::vector<double> rows, norms, dense;
    KernelColumns columns;

    StoredKernel(const Problem& p, KernelKind kind, double gamma, double coef0 = 1.0,
                 int degree = 2)
        : rows(sample_rows(p.X, p.n, p.m)), norms(p.n), dense(p.n * p.n) {
        for (std::size_t k = 0; k < p.n; ++k) {
            // The squared length, without the root.
            norms[k] = dot_product(rows.data() + k * p.m, rows.data() + k * p.m, p.m);
        }
        columns.prepare(kind, rows, norms, p.n, p.m, gamma, coef0, degree);
        for (std::size_t k = 0; k < p.n; ++k)
            for (std::size_t l = 0; l < p.n; ++l) dense[k + l * p.n] = columns.value(k, l);
    }
};

// Uses the same dot_product on the same rows as the expected kernel, because another summation
// order could round differently and break the exact comparison.
std::vector<double> dense_linear_kernel(const std::vector<double>& rows, std::size_t n,
                                        std::size_t m) {
    std::vector<double> K(n * n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t l = 0; l < n; ++l)
            K[k + l * n] = dot_product(rows.data() + k * m, rows.data() + l * m, m);
    return K;
}

}  // namespace

NATIVE_TEST(smo_matches_plain_loop_with_stored_kernels) {
    struct Case {
        double separation, C, tol, gamma;
        long long limit;
    };
    const Case cases[] = {
        {0.5, 1.0, 1e-3, 0.5, 100}, {2.0, 1.0, 1e-3, 0.5, 100}, {0.2, 10.0, 1e-2, 2.0, 100},
        {1.0, 0.1, 0.3, 0.1, 150},  {0.0, 1.0, 1e-4, 1.0, 100},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        // The seed grows with each case, so each one trains on different samples.
        const Problem p = blobs(70, 3, c.separation, seed++);
        StoredKernel rbf(p, KernelKind::Rbf, c.gamma);
        CHECK(rbf.columns.finite());
        check_same_training(TrainingKernel::from_columns(rbf.columns), rbf.dense, p.y, c.C, c.tol,
                            c.limit);
        StoredKernel poly(p, KernelKind::Poly, 0.0, 1.0, 2);
        check_same_training(TrainingKernel::from_columns(poly.columns), poly.dense, p.y, c.C, c.tol,
                            c.limit);
    }
}

NATIVE_TEST(smo_matches_plain_loop_with_linear_dot_products) {
    for (unsigned seed = 10; seed < 14; ++seed) {
        const Problem p = blobs(60, 4, 0.7, seed);
        const std::vector<double> rows = sample_rows(p.X, p.n, p.m);
        const std::vector<double> K = dense_linear_kernel(rows, p.n, p.m);
        check_same_training(TrainingKernel::from_rows(rows, p.n, p.m), K, p.y, 1.0, 1e-3, 100);
        // C = 0.05 leaves a box twenty times narrower than the run before, so alphas reach their
        // upper bound sooner.
        check_same_training(TrainingKernel::from_rows(rows, p.n, p.m), K, p.y, 0.05, 1e-2, 100);
    }
}

NATIVE_TEST(smo_matches_plain_loop_with_unusual_labels_and_values) {
    // Labels outside {-1, +1} and non-finite kernel values force every term
    // of every sum to be formed.
    Problem p = blobs(40, 2, 1.0, 21);
    // With label 0 the product r = y * E is 0, so sample 3 never starts a pair update itself.
    p.y[3] = 0.0;
    p.y[7] = 2.5;
    {
        StoredKernel rbf(p, KernelKind::Rbf, 0.5);
        check_same_training(TrainingKernel::from_columns(rbf.columns), rbf.dense, p.y, 1.0, 1e-3,
                            100);
    }
    // Feature 0 of sample 5. A NaN kernel value reaches a sum even through an alpha of 0, since 0
    // * NaN is NaN, so terms with a zero alpha can't be skipped here.
    p.X[5] = std::numeric_limits<double>::quiet_NaN();
    StoredKernel rbf(p, KernelKind::Rbf, 0.5);
    CHECK(!rbf.columns.finite());
    check_same_training(TrainingKernel::from_columns(rbf.columns), rbf.dense, p.y, 1.0, 1e-3, 100);
    // A negative degree can divide by a zero base: no bound, every term formed.
    p.X[5] = 0.0;
    StoredKernel poly(p, KernelKind::Poly, 0.0, 0.0, -1);
    CHECK(!poly.columns.finite());
    check_same_training(TrainingKernel::from_columns(poly.columns), poly.dense, p.y, 1.0, 1e-3,
                        100);
}

NATIVE_TEST(smo_ends_when_no_step_can_be_taken) {
    // One class only: every pair has L = H = 0, so no sweep ever runs the
    // bookkeeping step; training stops after one sweep over all samples.
    const Problem p = blobs(12, 2, 1.0, 5);
    const std::vector<double> ones(p.n, 1.0);
    StoredKernel rbf(p, KernelKind::Rbf, 0.5);
    const TrainingKernel kernel = TrainingKernel::from_columns(rbf.columns);
    SmoSolver solver(kernel, ones, SmoSettings{});
    solver.run();
    CHECK(solver.sweeps == 1);
    CHECK(std::all_of(solver.alphas.begin(), solver.alphas.end(), [](double a) { return a == 0; }));

    // A single sample pairs with itself (eta = 0).
    const Problem one = blobs(1, 2, 1.0, 6);
    StoredKernel single_kernel(one, KernelKind::Rbf, 0.5);
    const TrainingKernel single_training = TrainingKernel::from_columns(single_kernel.columns);
    // The fallback partner is (0 + 1) % 1 = 0, the sample itself. The sweep takes no step and has
    // visited all samples, so training ends after it.
    SmoSolver single(single_training, one.y, SmoSettings{});
    single.run();
    CHECK(single.sweeps == 1 && single.alphas[0] == 0.0);

    // No samples at all.
    const Problem none = blobs(0, 2, 1.0, 7);
    StoredKernel empty_kernel(none, KernelKind::Rbf, 0.5);
    const TrainingKernel empty_training = TrainingKernel::from_columns(empty_kernel.columns);
    SmoSolver empty(empty_training, none.y, SmoSettings{});
    empty.run();
    CHECK(empty.sweeps == 0);
}

NATIVE_TEST(smo_reactivates_when_everything_is_shrunk) {
    // With tol >= 1 the band 1 - tol <= 0 <= tol - 1 catches every sample at
    // the first bookkeeping step, leaving later sweeps nothing active.
    const Problem p = blobs(30, 2, 1.0, 9);
    StoredKernel rbf(p, KernelKind::Rbf, 0.5);
    // With tol = 1.5 a sample is dropped when y * f is at least -0.5 or at most 0.5, which holds
    // for each finite value.
    check_same_training(TrainingKernel::from_columns(rbf.columns), rbf.dense, p.y, 1.0, 1.5, 100);
    SmoSettings settings;
    settings.tol = 1.5;
    const TrainingKernel kernel = TrainingKernel::from_columns(rbf.columns);
    SmoSolver solver(kernel, p.y, settings);
    solver.run();
    // Staying under the cap shows that training ended by its own rules and was not cut off in an
    // endless cycle of dropping and reactivating.
    CHECK(solver.sweeps < settings.sweep_cap);
}

NATIVE_TEST(kernel_columns_agree_with_the_kernel_formulas) {
    const Problem p = blobs(9, 3, 1.0, 30);
    StoredKernel rbf(p, KernelKind::Rbf, 0.7);
    StoredKernel poly(p, KernelKind::Poly, 0.0, 0.5, 3);
    for (std::size_t k = 0; k < p.n; ++k) {
        // Exactly 1, not merely close: the squared distance of a sample to itself must come out as
        // 0.
        CHECK(rbf.columns.value(k, k) == 1.0);
        const double* rbf_column = rbf.columns.column(k);
        const double* poly_column = poly.columns.column(k);
        for (std::size_t l = 0; l < p.n; ++l) {
            const double* u = rbf.rows.data() + k * p.m;
            const double* v = rbf.rows.data() + l * p.m;
            CHECK(rbf.columns.value(k, l) == rbf.columns.value(l, k));
            // A column read as a whole must hold the same bits as the values fetched one at a time
            // for the dense matrix.
            CHECK(rbf_column[l] == rbf.dense[l + k * p.n]);
            CHECK(poly_column[l] == poly.dense[l + k * p.n]);
            // These formulas are computed another way and round differently, so only closeness is
            // asked. The cubes of the polynomial kernel can grow large, hence its looser
            // tolerance.
            CHECK_NEAR(rbf_column[l], rbf_from_differences(u, v, p.m, 0.7), 1e-12);
            CHECK_NEAR(poly_column[l], poly_kernel(u, v, p.m, 0.5, 3), 1e-9);
        }
    }
    // The diagonal is 1, so no valid bound on the kernel values can be smaller.
    CHECK(rbf.columns.finite() && rbf.columns.bound() >= 1.0);
}
