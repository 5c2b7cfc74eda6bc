#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/state_io.h"
#include "svm/kernels.h"
#include "svm/svm_classification.h"

namespace {

constexpr const char* class_name = "SVMClassification";
constexpr std::uint32_t format_version = 1;

bool holds_matrix(const std::vector<double>& values, std::uint64_t rows, std::uint64_t columns) {
    if (columns != 0 && rows > std::numeric_limits<std::uint64_t>::max() / columns) return false;
    return values.size() == rows * columns;
}

}  // namespace

// Fields: C, tol (doubles), max_passes (i32), kernel (string), gamma_scale
// (bool), gamma, coef0 (doubles), degree (i32), approx_kernel (bool);
// initialized, trained, is_calibrated (bools); n_samples, n_features,
// input_features, n_components (u64); bias (double); alphas, y_train, X_train
// (the training matrix, or its random features, column-major), weights,
// rff_weights, rff_offsets (doubles); the calibrator as a nested
// LogisticRegression state.
//
// What the solver leaves behind (errors, active set, the kernel column cache
// and the squared norms) is not saved; the samples kept for kernel scores,
// their norms and the nonzero terms are rebuilt from the saved training
// matrix, exactly as training builds them.
std::string save_state(const SVMClassification& estimator) {
    StateWriter writer(class_name, format_version);
    writer.write_double(estimator.C);
    writer.write_double(estimator.tol);
    writer.write_i32(estimator.max_passes);
    writer.write_string(estimator.kernel);
    writer.write_bool(estimator.gamma_scale);
    writer.write_double(estimator.gamma);
    writer.write_double(estimator.coef0);
    writer.write_i32(estimator.degree);
    writer.write_bool(estimator.approx_kernel);
    writer.write_bool(estimator.initialized);
    writer.write_bool(estimator.trained);
    writer.write_bool(estimator.is_calibrated);
    writer.write_u64(estimator.n_samples);
    writer.write_u64(estimator.n_features);
    writer.write_u64(estimator.input_features);
    writer.write_u64(estimator.n_components);
    writer.write_double(estimator.bias);
    writer.write_doubles(estimator.alphas);
    writer.write_doubles(estimator.y_train);
    writer.write_doubles(estimator.X_train);
    writer.write_doubles(estimator.weights);
    writer.write_doubles(estimator.rff_weights);
    writer.write_doubles(estimator.rff_offsets);
    writer.write_string(save_state(estimator.calibrator));
    return writer.finish();
}

void load_state(SVMClassification& estimator, std::string_view state) {
    StateReader reader(state, class_name, format_version);
    // The constructor checks nothing: the kernel name and the numbers are
    // checked where they are used.
    const double C = reader.read_double();
    const double tol = reader.read_double();
    const std::int32_t max_passes = reader.read_i32();
    std::string kernel = reader.read_string();
    const bool gamma_scale = reader.read_bool();
    const double gamma = reader.read_double();
    const double coef0 = reader.read_double();
    const std::int32_t degree = reader.read_i32();
    const bool approx_kernel = reader.read_bool();
    const bool initialized = reader.read_bool();
    const bool trained = reader.read_bool();
    const bool is_calibrated = reader.read_bool();
    const std::uint64_t n_samples = reader.read_u64();
    const std::uint64_t n_features = reader.read_u64();
    const std::uint64_t input_features = reader.read_u64();
    const std::uint64_t n_components = reader.read_u64();
    const double bias = reader.read_double();
    // Staged in a fresh object so that the rebuilt parts come from the
    // same code as after training.
    SVMClassification staged(C, tol, max_passes, std::move(kernel), gamma_scale, gamma, coef0,
                             degree, approx_kernel);
    staged.gamma = gamma;
    staged.alphas = reader.read_doubles();
    staged.y_train = reader.read_doubles();
    staged.X_train = reader.read_doubles();
    staged.weights = reader.read_doubles();
    staged.rff_weights = reader.read_doubles();
    staged.rff_offsets = reader.read_doubles();
    const std::string calibrator_state = reader.read_string();
    reader.finish();

    LogisticRegression calibrator;
    try {
        load_state(calibrator, calibrator_state);
    } catch (const std::invalid_argument& error) {
        reader.fail(std::string("calibrator: ") + error.what());
    }
    // Probabilities feed the calibrator one decision value per sample.
    if (is_calibrated && calibrator.get_weights().size() != 1) {
        reader.fail("the calibrator does not take one decision value");
    }
    if (n_components != staged.n_components) reader.fail("unexpected random feature count");

    // Kernel scores read alpha_k, y_k and the row of every training sample
    // k < n_samples; kernel_value reads the training matrix.
    if (staged.alphas.size() != n_samples || staged.y_train.size() != n_samples) {
        reader.fail("the coefficients do not match the number of training samples");
    }
    if (!holds_matrix(staged.X_train, n_samples, n_features)) {
        reader.fail("the training matrix does not match its sizes");
    }
    const bool linear_kernel = kernel_kind(staged.kernel) == KernelKind::Linear;
    if (!trained) {
        // What a failed fit leaves behind, or an object never fitted.
        if (n_samples != 0 || n_features != 0 || input_features != 0 || !staged.weights.empty() ||
            !staged.rff_weights.empty() || !staged.rff_offsets.empty()) {
            reader.fail("an untrained model holds a model");
        }
    } else if (approx_kernel) {
        // Queries of input_features values are mapped to n_components
        // random features, then scored by one weight per feature.
        if (n_features != n_components || staged.weights.size() != n_features ||
            !holds_matrix(staged.rff_weights, n_components, input_features) ||
            staged.rff_offsets.size() != n_components) {
            reader.fail("the random feature map does not match its sizes");
        }
    } else {
        if (input_features != n_features || !staged.rff_weights.empty() ||
            !staged.rff_offsets.empty()) {
            reader.fail("the feature counts do not agree");
        }
        // The linear kernel scores with one primal weight per feature; the
        // other kernels score with the training samples and keep no weights.
        if (staged.weights.size() != (linear_kernel ? n_features : 0)) {
            reader.fail("the primal weights do not match the kernel");
        }
    }

    staged.n_samples = n_samples;
    staged.n_features = n_features;
    staged.input_features = input_features;
    if (trained) {
        staged.training_rows = sample_rows(staged.X_train, n_samples, n_features);
        staged.keep_support_vectors();
    }

    // The calibrator first: its own load either completes or changes
    // nothing, and every step after it only moves what is ready.
    load_state(estimator.calibrator, calibrator_state);
    estimator.C = staged.C;
    estimator.tol = staged.tol;
    estimator.max_passes = staged.max_passes;
    estimator.kernel.swap(staged.kernel);
    estimator.gamma_scale = staged.gamma_scale;
    estimator.gamma = staged.gamma;
    estimator.coef0 = staged.coef0;
    estimator.degree = staged.degree;
    estimator.approx_kernel = staged.approx_kernel;
    estimator.initialized = initialized;
    estimator.trained = trained;
    estimator.is_calibrated = is_calibrated;
    estimator.bias = bias;
    estimator.alphas = std::move(staged.alphas);
    estimator.y_train = std::move(staged.y_train);
    estimator.X_train = std::move(staged.X_train);
    estimator.weights = std::move(staged.weights);
    estimator.rff_weights = std::move(staged.rff_weights);
    estimator.rff_offsets = std::move(staged.rff_offsets);
    estimator.n_samples = n_samples;
    estimator.n_features = n_features;
    estimator.input_features = input_features;
    estimator.training_rows = std::move(staged.training_rows);
    estimator.support = std::move(staged.support);
    estimator.support_coefficients = std::move(staged.support_coefficients);
    estimator.training_finite = staged.training_finite;
    estimator.largest_training_norm = staged.largest_training_norm;
    // The solver's leftovers belonged to the replaced model; the column
    // cache would point into its freed training rows.
    estimator.kernel_matrix.clear();
    estimator.sq_norms.clear();
    estimator.errors.clear();
    estimator.active.clear();
}
