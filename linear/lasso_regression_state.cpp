/*
 * Writes a lasso estimator's configuration and fitted model as a flat sequence of fields, and
 * reads it back. The fields carry no names here, so the reads must follow the writes in order and
 * type. Loading gathers everything into locals first and assigns to the estimator at the end.
 */
#include <stdexcept>
#include <utility>

#include "core/state_io.h"
#include "linear/lasso_regression.h"

namespace {
constexpr const char* class_name = "LassoRegression";
// Passed to both the writer and the reader; a change in the field sequence needs a new value to
// tell the layouts apart.
constexpr std::uint32_t format_version = 1;
}  // namespace

// Fields: lambda (double), max_iter (i32), tol (double), mode (i32),
// admm_rho (double), penalize_bias (bool), weights (doubles), bias (double).
std::string save_state(const LassoRegression& estimator) {
    StateWriter writer(class_name, format_version);
    writer.write_double(estimator.lambda);
    writer.write_i32(estimator.max_iter);
    writer.write_double(estimator.tol);
    writer.write_i32(static_cast<std::int32_t>(estimator.mode));
    writer.write_double(estimator.admm_rho);
    writer.write_bool(estimator.penalize_bias);
    writer.write_doubles(estimator.weights);
    writer.write_double(estimator.bias);
    return writer.finish();
}

void load_state(LassoRegression& estimator, std::string_view state) {
    StateReader reader(state, class_name, format_version);
    const double lambda = reader.read_double();
    const std::int32_t max_iter = reader.read_i32();
    const double tol = reader.read_double();
    // Any mode value is accepted, as by the constructor.
    const auto mode = static_cast<LassoSolverMode>(reader.read_i32());
    const double admm_rho = reader.read_double();
    const bool penalize_bias = reader.read_bool();
    std::vector<double> weights = reader.read_doubles();
    const double bias = reader.read_double();
    reader.finish();
    // The constructor's own checks decide which configurations can exist.
    try {
        // The temporary exists for its constructor's checks alone and is dropped at once.
        LassoRegression check(lambda, max_iter, tol, mode, admm_rho, penalize_bias);
    } catch (const std::invalid_argument& error) {
        reader.fail(error.what());
    }

    // Plain copies and a vector move cannot throw, so the estimator is never left half replaced.
    estimator.lambda = lambda;
    estimator.max_iter = max_iter;
    estimator.tol = tol;
    estimator.mode = mode;
    estimator.admm_rho = admm_rho;
    estimator.penalize_bias = penalize_bias;
    estimator.weights = std::move(weights);
    estimator.bias = bias;
}
