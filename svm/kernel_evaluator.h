#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The kernels of support vector classification, with scikit-learn's
// parameters: linear u.v, poly (gamma u.v + coef0)^degree,
// rbf exp(-gamma |u - v|^2) and sigmoid tanh(gamma u.v + coef0).
enum class SvcKernelKind { Linear, Poly, Rbf, Sigmoid };

struct SvcKernelParameters {
    SvcKernelKind kind = SvcKernelKind::Rbf;
    double gamma = 1.0;
    double coef0 = 0.0;
    int degree = 3;
};

// Throws std::invalid_argument for a name other than the four above.
SvcKernelKind svc_kernel_kind(const std::string& name);

// Feature-major (column-major) copy of samples: feature j of sample k at
// j * count + k. Inner products of one sample against many then run along
// contiguous memory, one independent sum per sample, each summed over
// features in index order: the value of a pair never depends on how the
// samples were split into blocks or threads, and K(u, v) == K(v, u).
class FeatureMajorSamples {
public:
    FeatureMajorSamples() = default;
    // rows: count x dimension, sample-major.
    FeatureMajorSamples(const double* rows, std::size_t count, std::size_t dimension);

    std::size_t count() const { return sample_count; }
    std::size_t dimension() const { return feature_count; }
    const double* feature(std::size_t j) const { return values.data() + j * sample_count; }
    double squared_norm(std::size_t k) const { return squared_norms[k]; }
    void copy_sample(std::size_t k, double* out) const;
    void swap_samples(std::size_t a, std::size_t b);

    // out[k - begin] = x_k . query for k in [begin, end), query dense.
    void inner_products(const double* query, std::size_t begin, std::size_t end, double* out) const;
    // The same for four queries at once, each sample's features read once
    // for all four; every sum is the one inner_products forms.
    void inner_products_of_four(const double* const queries[4], std::size_t begin, std::size_t end,
                                double* const out[4]) const;

    // The dual solver's view: a query is one sample copied out densely.
    using Query = std::vector<double>;
    Query make_query() const { return Query(feature_count); }
    void load_query(std::size_t k, Query& query, std::size_t, std::size_t) const {
        copy_sample(k, query.data());
    }
    void inner_products(const Query& query, std::size_t begin, std::size_t end, double* out) const {
        inner_products(query.data(), begin, end, out);
    }

private:
    std::vector<double> values;
    std::vector<double> squared_norms;
    std::size_t sample_count = 0;
    std::size_t feature_count = 0;
};

// Turns the inner products u.v (with |u|^2 and |v|^2 for rbf) into kernel
// values in place.
void apply_kernel(const SvcKernelParameters& kernel, double query_squared_norm,
                  const double* squared_norms, double* inner, std::size_t count);
