/*
 * Writes a PCA model to a string and reads it back. Saving and loading share the class name, the
 * format version and one field order, so a change to either side must be made to both. Restoring
 * after a failed update is a load that keeps the current fitted flag.
 */
#include <utility>

#include "cluster/pca.h"
#include "core/state_io.h"

namespace {
constexpr const char* class_name = "PCA";
constexpr std::uint32_t format_version = 1;
}  // namespace

// Fields: n_components (i32), initialized (bool), mean (doubles),
// components (doubles).
std::string save_state(const PCA& estimator) {
    StateWriter writer(class_name, format_version);
    writer.write_i32(estimator.n_components);
    writer.write_bool(estimator.initialized);
    writer.write_doubles(estimator.mean);
    writer.write_doubles(estimator.components);
    return writer.finish();
}

void load_state(PCA& estimator, std::string_view state) {
    StateReader reader(state, class_name, format_version);
    const std::int32_t n_components = reader.read_i32();
    const bool initialized = reader.read_bool();
    std::vector<double> mean = reader.read_doubles();
    std::vector<double> components = reader.read_doubles();
    // Everything is read into locals first, so a failure up to the last check leaves the estimator
    // untouched.
    reader.finish();
    // transform reads n_components rows of as many values as there are means.
    if (initialized) {
        if (n_components < 0 || static_cast<std::size_t>(n_components) > mean.size()) {
            reader.fail("n_components does not fit the number of features");
        }
        if (components.size() != static_cast<std::size_t>(n_components) * mean.size()) {
            reader.fail("the components do not match n_components times the number of features");
        }
    }

    // From here on there are only plain assignments and vector moves.
    estimator.n_components = n_components;
    estimator.initialized = initialized;
    estimator.mean = std::move(mean);
    estimator.components = std::move(components);
}

void restore_after_failed_update(PCA& estimator, std::string_view state) {
    // Read before load_state, which overwrites the flag with the saved one.
    const bool initialized = estimator.initialized;
    load_state(estimator, state);
    estimator.initialized = initialized;
}
