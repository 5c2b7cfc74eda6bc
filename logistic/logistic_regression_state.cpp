#include <utility>

#include "core/state_io.h"
#include "logistic/logistic_regression.h"

namespace {
constexpr const char* class_name = "LogisticRegression";
constexpr std::uint32_t format_version = 1;
}  // namespace

// Fields: solver (i32), lambda, tol (doubles), maxIter (i32), ls_alpha_init,
// ls_rho, ls_c (doubles), history_size, lbfgs_k (i32), weights (doubles),
// bias (double).
std::string save_state(const LogisticRegression& estimator) {
    StateWriter writer(class_name, format_version);
    writer.write_i32(estimator.solver);
    writer.write_double(estimator.lambda);
    writer.write_double(estimator.tol);
    writer.write_i32(estimator.maxIter);
    writer.write_double(estimator.ls_alpha_init);
    writer.write_double(estimator.ls_rho);
    writer.write_double(estimator.ls_c);
    writer.write_i32(estimator.history_size);
    writer.write_i32(estimator.lbfgs_k);
    writer.write_doubles(estimator.weights);
    writer.write_double(estimator.bias);
    return writer.finish();
}

void load_state(LogisticRegression& estimator, std::string_view state) {
    StateReader reader(state, class_name, format_version);
    // The constructor checks nothing, so every value is taken as it is;
    // predictions check the query against the number of weights.
    const auto solver = static_cast<LogisticRegressionSolverType>(reader.read_i32());
    const double lambda = reader.read_double();
    const double tol = reader.read_double();
    const std::int32_t maxIter = reader.read_i32();
    const double ls_alpha_init = reader.read_double();
    const double ls_rho = reader.read_double();
    const double ls_c = reader.read_double();
    const std::int32_t history_size = reader.read_i32();
    const std::int32_t lbfgs_k = reader.read_i32();
    std::vector<double> weights = reader.read_doubles();
    const double bias = reader.read_double();
    reader.finish();

    estimator.solver = solver;
    estimator.lambda = lambda;
    estimator.tol = tol;
    estimator.maxIter = maxIter;
    estimator.ls_alpha_init = ls_alpha_init;
    estimator.ls_rho = ls_rho;
    estimator.ls_c = ls_c;
    estimator.history_size = history_size;
    estimator.lbfgs_k = lbfgs_k;
    estimator.weights = std::move(weights);
    estimator.bias = bias;
}
