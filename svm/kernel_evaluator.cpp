/*
 * Stores samples feature by feature and turns their inner products with a query into kernel
 * values. The constructor transposes the rows once and records each squared norm. The product
 * routines then write the sums for a range of samples to the caller's buffer, and apply_kernel
 * overwrites that buffer with kernel values. For rbf, the norms handed to apply_kernel must belong
 * to the same samples in the same order as the buffer.
 */
#include "svm/kernel_evaluator.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/vector_clones.h"
#include "svm/kernels.h"
#include "svm/vector_exp.h"

// Matching is exact and case-sensitive, so "RBF" throws like an unknown name.
SvcKernelKind svc_kernel_kind(const std::string& name) {
    if (name == "linear") return SvcKernelKind::Linear;
    if (name == "poly") return SvcKernelKind::Poly;
    if (name == "rbf") return SvcKernelKind::Rbf;
    if (name == "sigmoid") return SvcKernelKind::Sigmoid;
    throw std::invalid_argument("kernel must be 'linear', 'poly', 'rbf' or 'sigmoid', got '" +
                                name + "'");
}

FeatureMajorSamples::FeatureMajorSamples(const double* rows, std::size_t count,
                                         std::size_t dimension)
    : values(count * dimension),
      squared_norms(count),
      sample_count(count),
      feature_count(dimension) {
    // Transposes while copying: with count 3 and dimension 2, feature 1 of sample 0 moves from
    // rows[1] to values[3]. The caller's rows are not referenced afterwards.
    for (std::size_t k = 0; k < count; ++k) {
        const double* row = rows + k * dimension;
        for (std::size_t j = 0; j < dimension; ++j) values[j * count + k] = row[j];
        squared_norms[k] = dot_product(row, row, dimension);
    }
}

void FeatureMajorSamples::copy_sample(std::size_t k, double* out) const {
    for (std::size_t j = 0; j < feature_count; ++j) out[j] = values[j * sample_count + k];
}

// Values and norm must move together, or rbf would combine one sample's products with another's
// norm. A query loaded earlier is a copy and keeps the features it had before the exchange.
void FeatureMajorSamples::swap_samples(std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < feature_count; ++j) {
        std::swap(values[j * sample_count + a], values[j * sample_count + b]);
    }
    std::swap(squared_norms[a], squared_norms[b]);
}

// out is zeroed before query is read, so the two must not overlap. Without features the zeros are
// the result.
TARNBOK_VECTOR_CLONES void FeatureMajorSamples::inner_products(const double* query,
                                                               std::size_t begin, std::size_t end,
                                                               double* out) const {
    const std::size_t length = end - begin;
    for (std::size_t t = 0; t < length; ++t) out[t] = 0.0;
    // Feature by feature, so that every sum accumulates in the same order as
    // dot_product and the loop over samples vectorises; four features per
    // pass over out, the same additions in the same order.
    std::size_t j = 0;
    // With 10 features this loop takes 0 to 7 in two passes and the next loop adds 8 and 9.
    // Writing the test as j + 4 avoids the unsigned wrap that feature_count - 4 would have below
    // four features.
    for (; j + 4 <= feature_count; j += 4) {
        const double* c0 = values.data() + j * sample_count + begin;
        const double* c1 = c0 + sample_count;
        const double* c2 = c1 + sample_count;
        const double* c3 = c2 + sample_count;
        const double q0 = query[j], q1 = query[j + 1], q2 = query[j + 2], q3 = query[j + 3];
        for (std::size_t t = 0; t < length; ++t) {
            // The parentheses keep one chain per sample, starting from out[t]. Adding the four
            // products together first could round differently from the one-feature loop.
            out[t] = (((out[t] + c0[t] * q0) + c1[t] * q1) + c2[t] * q2) + c3[t] * q3;
        }
    }
    for (; j < feature_count; ++j) {
        const double* column = values.data() + j * sample_count + begin;
        const double q = query[j];
        for (std::size_t t = 0; t < length; ++t) out[t] += column[t] * q;
    }
}

// The four output buffers must be distinct, since all are written in the same pass. One feature
// per pass is enough here because each loaded value already feeds four sums.
TARNBOK_VECTOR_CLONES void FeatureMajorSamples::inner_products_of_four(
    const double* const queries[4], std::size_t begin, std::size_t end,
    double* const out[4]) const {
    const std::size_t length = end - begin;
    double* const o0 = out[0];
    double* const o1 = out[1];
    double* const o2 = out[2];
    double* const o3 = out[3];
    for (std::size_t t = 0; t < length; ++t) o0[t] = o1[t] = o2[t] = o3[t] = 0.0;
    for (std::size_t j = 0; j < feature_count; ++j) {
        const double* column = values.data() + j * sample_count + begin;
        const double q0 = queries[0][j], q1 = queries[1][j], q2 = queries[2][j], q3 = queries[3][j];
        for (std::size_t t = 0; t < length; ++t) {
            const double value = column[t];
            o0[t] += value * q0;
            o1[t] += value * q1;
            o2[t] += value * q2;
            o3[t] += value * q3;
        }
    }
}

// inner is both input and output, so it needs fresh inner products before every call. Only the rbf
// case reads the norms.
TARNBOK_VECTOR_CLONES void apply_kernel(const SvcKernelParameters& kernel,
                                        double query_squared_norm, const double* squared_norms,
                                        double* inner, std::size_t count) {
    const double gamma = kernel.gamma;
    const double coef0 = kernel.coef0;
    switch (kernel.kind) {
        case SvcKernelKind::Linear: break;
        case SvcKernelKind::Rbf:
            // |u - v|^2 = |u|^2 + |v|^2 - 2 u.v; the sum of the norms is
            // formed first so that it is symmetric in u and v.
            for (std::size_t t = 0; t < count; ++t) {
                // For u = (1, 2) and v = (1, 1) the norms are 5 and 2 and u.v is 3, so the
                // distance is 7 - 6 = 1; gamma 0.5 then stores the exponent -0.5.
                inner[t] = -gamma * ((query_squared_norm + squared_norms[t]) - 2.0 * inner[t]);
            }
            exp_in_place(inner, count);
            break;
        case SvcKernelKind::Poly: {
            const double degree = static_cast<double>(kernel.degree);
            for (std::size_t t = 0; t < count; ++t) {
                // With gamma 0.5, coef0 1 and degree 3, an inner product of 2 becomes (1 + 1)^3 =
                // 8.
                inner[t] = std::pow(gamma * inner[t] + coef0, degree);
            }
            break;
        }
        case SvcKernelKind::Sigmoid:
            for (std::size_t t = 0; t < count; ++t) inner[t] = std::tanh(gamma * inner[t] + coef0);
            break;
    }
}
