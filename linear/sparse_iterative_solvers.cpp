/*
 * Solves least-squares problems using nothing of the design but its products, its sizes and the
 * diagonal of its normal matrix. ridge_conjugate_gradient works on the regularised normal or
 * kernel system, while sparse_lsqr bidiagonalises Z step by step and updates a QR factorisation
 * along with it. Both start from zero, take their norms from ordered sums, check for interruption
 * in each iteration and return the latest iterate when the iterations run out, so callers have to
 * read converged.
 */
#include "linear/sparse_iterative_solvers.h"

#include <cmath>
#include <limits>
#include <tuple>

#include "core/interruption.h"

namespace {

void scale(std::vector<double>& v, double factor) {
    for (double& value : v) value *= factor;
}

// v ← a v + b w.
void combine(std::vector<double>& v, double a, const std::vector<double>& w, double b) {
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = a * v[i] + b * w[i];
}

double sign_of(double value) {
    if (value == 0.0) return 0.0;
    return value > 0.0 ? 1.0 : -1.0;
}

// The stable Givens rotation (c, s, r) of LSQR's reference implementation,
// taking (a, b) to (r, 0).
std::tuple<double, double, double> symmetric_rotation(double a, double b) {
    if (b == 0.0) return {sign_of(a), 0.0, std::fabs(a)};
    if (a == 0.0) return {0.0, sign_of(b), std::fabs(b)};
    // Dividing by the larger magnitude keeps |tau| at most 1, so its square cannot overflow. (3,
    // 4) gives tau = 0.75, s = 0.8, c = 0.6 and r = 5.
    if (std::fabs(b) > std::fabs(a)) {
        const double tau = a / b;
        const double s = sign_of(b) / std::sqrt(1.0 + tau * tau);
        return {s * tau, s, b / s};
    }
    const double tau = b / a;
    const double c = sign_of(a) / std::sqrt(1.0 + tau * tau);
    return {c, c * tau, a / c};
}

}  // namespace

IterativeSolution ridge_conjugate_gradient(const SparseDesign& Z, const double* target,
                                           double alpha, double tol, std::size_t max_iter,
                                           bool kernel) {
    const std::size_t n = Z.samples();
    const std::size_t p = Z.features();
    const std::size_t size = kernel ? n : p;
    // Applies the system matrix without forming it. In kernel form Zᵀ comes first, then Z, so the
    // iterates have n values instead of p.
    auto apply = [&](const std::vector<double>& x) {
        std::vector<double> out =
            kernel ? design_product(Z, design_transpose_product(Z, x.data()).data())
                   : design_normal_product(Z, x.data());
        for (std::size_t i = 0; i < size; ++i) out[i] += alpha * x[i];
        return out;
    };
    std::vector<double> b =
        kernel ? std::vector<double>(target, target + n) : design_transpose_product(Z, target);
    IterativeSolution solution;
    std::vector<double> x(size, 0.0);
    const double b_norm = ordered_norm(b);
    const std::size_t iterations = max_iter == 0 ? 10 * size : max_iter;
    // x = 0 is exact here. The loop could not find that out: its test is strict, so 0 < 0 fails,
    // and the step would be 0 / 0.
    if (b_norm == 0.0) {
        solution.converged = true;
    } else {
        // Jacobi preconditioning of the normal equations: a sparse design's
        // columns often differ in scale by orders of magnitude. At the same
        // residual its iterates may sit up to about three times farther
        // from the solution than the reference's on well-scaled designs, so
        // they stop at a tenth of its residual (the residual itself, not the
        // preconditioned one): closer to the exact answer everywhere, in far
        // fewer iterations on badly scaled designs. The kernel system's
        // diagonal, the rows' norms, varies little (text rows come
        // normalised) and costs iterations on even rows, so it keeps the
        // reference's iterations.
        std::vector<double> inverse(size, 1.0);
        double limit = tol * b_norm;
        if (!kernel) {
            inverse = design_normal_diagonal(Z);
            for (double& value : inverse) {
                const double shifted = value + alpha;
                // With alpha = 0 a column without variation has a zero diagonal; the factor 1
                // leaves it unscaled instead of dividing by zero.
                value = shifted > 0.0 ? 1.0 / shifted : 1.0;
            }
            limit *= 0.1;
        }
        std::vector<double> r = b;
        std::vector<double> preconditioned(size);
        std::vector<double> direction;
        double rho_previous = 0.0;
        std::size_t iteration = 0;
        for (; iteration < iterations; ++iteration) {
            check_interruption();
            if (ordered_norm(r) < limit) {
                solution.converged = true;
                break;
            }
            for (std::size_t i = 0; i < size; ++i) preconditioned[i] = inverse[i] * r[i];
            const double rho = ordered_dot(r, preconditioned);
            if (iteration == 0) {
                direction = preconditioned;
            } else {
                // The new direction is the preconditioned residual plus rho / rho_previous times
                // the old one, which keeps the directions conjugate under the system matrix.
                combine(direction, rho / rho_previous, preconditioned, 1.0);
            }
            const std::vector<double> q = apply(direction);
            // For a one-feature system 4 x = 8, inverse is 0.25, rho = 8 * 2 = 16 and q = 8, so
            // step = 16 / 16 = 1 and x = 2 is exact at once.
            const double step = rho / ordered_dot(direction, q);
            combine(x, 1.0, direction, step);
            combine(r, 1.0, q, -step);
            rho_previous = rho;
        }
        solution.iterations = iteration;
    }
    // The kernel solve ends with n dual values, which Zᵀ turns into p weights.
    solution.weights = kernel ? design_transpose_product(Z, x.data()) : std::move(x);
    return solution;
}

IterativeSolution sparse_lsqr(const SparseDesign& Z, const double* target,
                              const LsqrSettings& settings) {
    const std::size_t n = Z.samples();
    const std::size_t p = Z.features();
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const std::size_t limit = settings.iteration_limit == 0 ? 2 * p : settings.iteration_limit;
    // A conlim of 0 turns the condition test off, since test3 stays above 0 for a finite estimate.
    const double ctol = settings.conlim > 0.0 ? 1.0 / settings.conlim : 0.0;
    const double damp = settings.damp;
    const double dampsq = damp * damp;

    IterativeSolution solution;
    std::vector<double> x(p, 0.0);
    std::vector<double> u(target, target + n);
    const double bnorm = ordered_norm(u);
    double beta = bnorm;
    std::vector<double> v;
    double alfa = 0.0;
    if (beta > 0.0) {
        // Starts the bidiagonalisation: beta u is the target and alfa v is Zᵀ u, with u and v of
        // unit length.
        scale(u, 1.0 / beta);
        v = design_transpose_product(Z, u.data());
        alfa = ordered_norm(v);
    } else {
        v.assign(p, 0.0);
    }
    if (alfa > 0.0) scale(v, 1.0 / alfa);
    std::vector<double> w = v;
    double rhobar = alfa;
    double phibar = beta;
    double anorm = 0.0;
    double ddnorm = 0.0;
    double res2 = 0.0;
    double xnorm = 0.0;
    double xxnorm = 0.0;
    double z = 0.0;
    double cs2 = -1.0;
    double sn2 = 0.0;
    // Either the target is zero or Zᵀ t is, so w = 0 already solves the problem. Leaving now also
    // keeps the divisions by bnorm below away from zero.
    if (alfa * beta == 0.0) {
        solution.weights = std::move(x);
        solution.converged = true;
        return solution;
    }
    std::size_t itn = 0;
    int istop = 0;
    while (itn < limit) {
        check_interruption();
        ++itn;
        const std::vector<double> Zv = design_product(Z, v.data());
        // Uses alfa of the previous iteration, so it has to run before alfa is renewed below.
        combine(u, -alfa, Zv, 1.0);
        beta = ordered_norm(u);
        // A zero beta ends the bidiagonalisation: u is not rescaled, v stays, and the rotation
        // below gets sn = 0, which also clears theta and phibar.
        if (beta > 0.0) {
            scale(u, 1.0 / beta);
            anorm = std::sqrt(anorm * anorm + alfa * alfa + beta * beta + dampsq);
            const std::vector<double> Ztu = design_transpose_product(Z, u.data());
            combine(v, -beta, Ztu, 1.0);
            alfa = ordered_norm(v);
            if (alfa > 0.0) scale(v, 1.0 / alfa);
        }
        double rhobar1 = rhobar;
        double psi = 0.0;
        // Rotates damp into the diagonal first; psi is the part of the residual this leaves
        // behind, summed in res2.
        if (damp > 0.0) {
            rhobar1 = std::sqrt(rhobar * rhobar + dampsq);
            const double cs1 = rhobar / rhobar1;
            const double sn1 = damp / rhobar1;
            psi = sn1 * phibar;
            phibar = cs1 * phibar;
        }
        const auto [cs, sn, rho] = symmetric_rotation(rhobar1, beta);
        const double theta = sn * alfa;
        rhobar = -cs * alfa;
        const double phi = cs * phibar;
        phibar = sn * phibar;
        const double tau = sn * phi;
        const double t1 = phi / rho;
        const double t2 = -theta / rho;
        double dk_norm2 = 0.0;
        // x must take the old w before w moves on to the next direction.
        for (std::size_t j = 0; j < p; ++j) {
            const double dk = w[j] / rho;
            dk_norm2 += dk * dk;
            x[j] += t1 * w[j];
            w[j] = v[j] + t2 * w[j];
        }
        ddnorm += dk_norm2;
        // A second rotation, from the right, tracks an estimate of ||x|| without summing over x.
        const double delta = sn2 * rho;
        const double gambar = -cs2 * rho;
        const double rhs = phi - delta * z;
        const double zbar = rhs / gambar;
        xnorm = std::sqrt(xxnorm + zbar * zbar);
        const double gamma = std::sqrt(gambar * gambar + theta * theta);
        cs2 = gambar / gamma;
        sn2 = theta / gamma;
        z = rhs / gamma;
        xxnorm += z * z;
        const double acond = anorm * std::sqrt(ddnorm);
        const double res1 = phibar * phibar;
        res2 += psi * psi;
        const double rnorm = std::sqrt(res1 + res2);
        const double arnorm = alfa * std::fabs(tau);
        const double test1 = rnorm / bnorm;
        const double test2 = arnorm / (anorm * rnorm + eps);
        const double test3 = 1.0 / (acond + eps);
        const double scaled_test1 = test1 / (1.0 + anorm * xnorm / bnorm);
        const double rtol = settings.btol + settings.atol * anorm * xnorm / bnorm;
        // The reference's order: the later tests override the earlier.
        if (itn >= limit) istop = 7;
        // The three tests of this form catch values lost in rounding beside 1, so the loop can
        // stop even with tolerances of zero.
        if (1.0 + test3 <= 1.0) istop = 6;
        if (1.0 + test2 <= 1.0) istop = 5;
        if (1.0 + scaled_test1 <= 1.0) istop = 4;
        if (test3 <= ctol) istop = 3;
        if (test2 <= settings.atol) istop = 2;
        if (test1 <= rtol) istop = 1;
        if (istop != 0) break;
    }
    solution.iterations = itn;
    // A run that passes another test in its last allowed iteration counts as converged, because
    // that test has overwritten the 7.
    solution.converged = istop != 0 && istop != 7;
    solution.weights = std::move(x);
    return solution;
}
