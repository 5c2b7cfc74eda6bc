/*
 * Saves a ridge estimator, configuration and fitted model together, and restores it. The two
 * functions share the class name and format version and must list the fields in the same order,
 * since the reader takes them back one after another.
 */
#include <stdexcept>
#include <utility>

#include "core/state_io.h"
#include "linear/ridge_regression.h"

namespace {
constexpr const char* class_name = "RidgeRegression";
constexpr std::uint32_t format_version = 1;
}  // namespace

// Fields: lambda (double), penalize_bias (bool), weights (doubles), bias
// (double).
std::string save_state(const RidgeRegression& estimator) {
    StateWriter writer(class_name, format_version);
    writer.write_double(estimator.lambda);
    writer.write_bool(estimator.penalize_bias);
    writer.write_doubles(estimator.weights);
    writer.write_double(estimator.bias);
    return writer.finish();
}

void load_state(RidgeRegression& estimator, std::string_view state) {
    StateReader reader(state, class_name, format_version);
    const double lambda = reader.read_double();
    const bool penalize_bias = reader.read_bool();
    std::vector<double> weights = reader.read_doubles();
    const double bias = reader.read_double();
    reader.finish();
    // The constructor's own checks decide which configurations can exist.
    try {
        // A throwaway estimator runs the constructor's check on the loaded values: a state with
        // lambda = 0 ends in reader.fail before any member of estimator has changed.
        RidgeRegression check(lambda, penalize_bias);
    } catch (const std::invalid_argument& error) {
        reader.fail(error.what());
    }

    estimator.lambda = lambda;
    estimator.penalize_bias = penalize_bias;
    estimator.weights = std::move(weights);
    estimator.bias = bias;
}
