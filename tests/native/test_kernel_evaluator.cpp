/*
 * Compares batch results of the kernel code with results computed one element at a time, bit for
 * bit. Inner products are checked against a plain dot product, while the exponential and the
 * kernels are checked against themselves called with a length of 1. The exponential is also held
 * to std::exp within one ulp, since agreeing with itself says nothing about accuracy. Fixed seeds
 * make the inputs repeatable for a given standard library.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "svm/kernel_evaluator.h"
#include "svm/kernels.h"
#include "svm/vector_exp.h"
#include "tests/native/check.h"

// The kernel loops run vectorised, in AVX2 where the processor has it: every
// value must still be the one a plain loop over one element gives.

namespace {

bool same_bits(double a, double b) {
    // Stricter than ==, which treats 0.0 and -0.0 as equal; it also accepts two NaNs when their
    // bits match.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<double> normal_values(std::size_t count, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal;
    std::vector<double> values(count);
    for (double& value : values) value = normal(engine);
    return values;
}

}  // namespace

NATIVE_TEST(kernel_inner_products_equal_scalar_dot_products) {
    const std::size_t count = 37;
    for (std::size_t dimension : {1, 3, 4, 7, 20}) {
        const std::vector<double> rows = normal_values(count * dimension, 1);
        const std::vector<double> query = normal_values(dimension, 2);
        const FeatureMajorSamples samples(rows.data(), count, dimension);
        // The start changes what is left after whole groups of four doubles: 37 values leave one
        // over, while 36 and 32 leave none. Output is written from out[0], hence the shift by
        // begin below.
        for (std::size_t begin : {0, 1, 5}) {
            std::vector<double> out(count - begin);
            samples.inner_products(query.data(), begin, count, out.data());
            for (std::size_t k = begin; k < count; ++k) {
                CHECK(same_bits(out[k - begin],
                                dot_product(rows.data() + k * dimension, query.data(), dimension)));
            }
        }
    }
}

NATIVE_TEST(vector_exp_is_the_same_one_element_at_a_time_and_within_one_ulp) {
    std::vector<double> values;
    for (double x = -750.0; x <= 5.0; x += 0.7531) values.push_back(x);
    values.push_back(0.0);
    values.push_back(-708.0);
    std::vector<double> whole = values;
    exp_in_place(whole.data(), whole.size());
    for (std::size_t t = 0; t < values.size(); ++t) {
        double single = values[t];
        exp_in_place(&single, 1);
        CHECK(same_bits(whole[t], single));
        // Below -708 the result is exactly 0, although std::exp still returns tiny positive values
        // down to about -745, so the ulp bound applies only from -708 upwards.
        if (values[t] < -708.0) {
            CHECK(whole[t] == 0.0);
        } else {
            const double exact = std::exp(values[t]);
            const double ulp =
                std::nextafter(exact, std::numeric_limits<double>::infinity()) - exact;
            CHECK(std::fabs(whole[t] - exact) <= ulp);
        }
    }
}

NATIVE_TEST(kernel_values_are_the_same_one_element_at_a_time) {
    const std::size_t count = 41;
    const std::vector<double> inner = normal_values(count, 3);
    std::vector<double> norms = normal_values(count, 4);
    for (double& norm : norms) norm = 4.0 + norm * norm;
    for (const char* name : {"linear", "poly", "rbf", "sigmoid"}) {
        SvcKernelParameters kernel;
        kernel.kind = svc_kernel_kind(name);
        kernel.gamma = 0.3;
        kernel.coef0 = 0.5;
        // The kernel overwrites the inner products in place, so each kind needs a fresh copy and
        // the single calls read from the untouched original.
        std::vector<double> whole = inner;
        apply_kernel(kernel, 2.5, norms.data(), whole.data(), count);
        for (std::size_t t = 0; t < count; ++t) {
            double single = inner[t];
            // The norm pointer moves along with the element, because a call of length 1 reads its
            // norm from position 0.
            apply_kernel(kernel, 2.5, &norms[t], &single, 1);
            CHECK(same_bits(whole[t], single));
        }
    }
}
