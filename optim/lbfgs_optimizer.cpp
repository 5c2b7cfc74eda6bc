#include "optim/lbfgs_optimizer.h"

#include <stdexcept>
#include <utility>

#include <cblas.h>

namespace {

// A search gives up once the step falls below this; a pair is kept only when
// s.y exceeds it (both strict).
constexpr double kStepFloor = 1e-10;
constexpr double kCurvatureFloor = 1e-10;

double dot(int length, const std::vector<double>& a, const std::vector<double>& b) {
    return cblas_ddot(length, a.data(), 1, b.data(), 1);
}

// With no room for a pair the oldest-pair eviction would have nothing to
// evict.
void check_history_size(int history_size) {
    if (history_size < 1) throw std::invalid_argument("history_size must be at least 1");
}

}  // namespace

LbfgsOptimizer::LbfgsOptimizer(int maxIter, double tol, int history_size, double ls_alpha_init,
                               double ls_rho, double ls_c)
    : maxIter(maxIter),
      tol(tol),
      history_size(history_size),
      ls_alpha_init(ls_alpha_init),
      ls_rho(ls_rho),
      ls_c(ls_c) {
    check_history_size(history_size);
}

std::vector<double> LbfgsOptimizer::search_direction(const std::vector<double>& gradient) const {
    const int length = static_cast<int>(gradient.size());
    const std::size_t pairs = s_history.size();
    std::vector<double> q = gradient;
    std::vector<double> alphas(pairs, 0.0);
    for (std::size_t i = pairs; i-- > 0;) {
        alphas[i] = rho_history[i] * dot(length, s_history[i], q);
        cblas_daxpy(length, -alphas[i], y_history[i].data(), 1, q.data(), 1);
    }
    double gamma = 1.0;
    if (pairs > 0) {
        const double yy = dot(length, y_history.back(), y_history.back());
        if (yy > 0.0) gamma = dot(length, s_history.back(), y_history.back()) / yy;
    }
    std::vector<double>& r = q;
    cblas_dscal(length, gamma, r.data(), 1);
    for (std::size_t i = 0; i < pairs; ++i) {
        const double beta = rho_history[i] * dot(length, y_history[i], r);
        cblas_daxpy(length, alphas[i] - beta, s_history[i].data(), 1, r.data(), 1);
    }
    // The direction is used even when it does not descend.
    cblas_dscal(length, -1.0, r.data(), 1);
    return r;
}

void LbfgsOptimizer::remember_pair(std::vector<double> s, std::vector<double> y, double sy) {
    if (s_history.size() == static_cast<std::size_t>(history_size)) {
        s_history.erase(s_history.begin());
        y_history.erase(y_history.begin());
        rho_history.erase(rho_history.begin());
    }
    s_history.push_back(std::move(s));
    y_history.push_back(std::move(y));
    rho_history.push_back(1.0 / sy);
}

int LbfgsOptimizer::minimize(std::vector<double>& x, const ObjectiveFunction& f) {
    return minimize(x, defer_gradient(f));
}

int LbfgsOptimizer::minimize(std::vector<double>& x, const DeferredGradientObjective& f) {
    check_history_size(history_size);  // the field may have changed since construction
    const int length = static_cast<int>(x.size());
    std::vector<double> gradient(x.size(), 0.0);
    double value = f.value(x);
    f.gradient(gradient);
    double gradient_norm = cblas_dnrm2(length, gradient.data(), 1);
    s_history.clear();
    y_history.clear();
    rho_history.clear();
    if (!(gradient_norm > tol)) return 0;

    std::vector<double> trial(x.size());
    std::vector<double> trial_gradient(x.size());
    int iteration = 0;
    for (; iteration < maxIter; ++iteration) {
        const std::vector<double> direction = search_direction(gradient);

        // Backtracking line search. The step must keep shrinking: a
        // reduction that leaves it no smaller (ls_rho >= 1 or NaN, an
        // infinite or NaN first step) would retry the same failing trial
        // forever, so such a search stops at once and no step is taken.
        const double slope = dot(length, gradient, direction);
        double step = ls_alpha_init;
        double trial_value = 0.0;
        bool accepted = false;
        bool stalled = false;
        for (;;) {
            trial = x;
            cblas_daxpy(length, step, direction.data(), 1, trial.data(), 1);
            trial_value = f.value(trial);
            if (trial_value <= value + step * ls_c * slope) {
                accepted = true;
                break;
            }
            const double reduced = step * ls_rho;
            if (reduced < kStepFloor) {
                step = reduced;
                break;
            }
            if (!(reduced < step)) {
                stalled = true;
                break;
            }
            step = reduced;
        }
        if (stalled) continue;

        // After giving up, the step taken is the one below the floor, never
        // evaluated; gradient and value come from the last evaluated trial.
        f.gradient(trial_gradient);
        if (!accepted) {
            trial = x;
            cblas_daxpy(length, step, direction.data(), 1, trial.data(), 1);
        }
        std::vector<double> s(x.size());
        std::vector<double> y(x.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
            s[k] = trial[k] - x[k];
            y[k] = trial_gradient[k] - gradient[k];
        }
        const double sy = dot(length, s, y);
        if (sy > kCurvatureFloor) remember_pair(std::move(s), std::move(y), sy);

        x.swap(trial);
        gradient.swap(trial_gradient);
        gradient_norm = cblas_dnrm2(length, gradient.data(), 1);
        if (!(gradient_norm > tol)) return iteration + 1;
        value = trial_value;
    }
    return iteration;
}
