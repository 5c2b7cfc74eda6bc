#include <utility>

#include "core/state_io.h"
#include "linear/linear_regression.h"

namespace {
constexpr const char* class_name = "LinearRegression";
constexpr std::uint32_t format_version = 1;
}  // namespace

// Fields: mode (i32), weights (doubles), bias (double). The design buffer is
// scratch of the last call and is not saved.
std::string save_state(const LinearRegression& estimator) {
    StateWriter writer(class_name, format_version);
    writer.write_i32(estimator.mode);
    writer.write_doubles(estimator.weights);
    writer.write_double(estimator.bias);
    return writer.finish();
}

void load_state(LinearRegression& estimator, std::string_view state) {
    StateReader reader(state, class_name, format_version);
    // Any mode value is accepted, as by the constructor; fit rejects unknown ones.
    const auto mode = static_cast<LinearDecompositionMode>(reader.read_i32());
    std::vector<double> weights = reader.read_doubles();
    const double bias = reader.read_double();
    reader.finish();

    estimator.mode = mode;
    estimator.weights = std::move(weights);
    estimator.bias = bias;
}
