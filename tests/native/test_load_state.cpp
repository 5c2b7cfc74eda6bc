#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/kmeans.h"
#include "core/state_io.h"
#include "svm/svm_classification.h"
#include "tests/native/check.h"
#include "tree/decision_tree.h"
#include "tree/random_forest.h"

namespace {

constexpr std::size_t n = 40;
constexpr std::size_t m = 3;

// Column-major n x m features and three classes that depend on them.
std::vector<double> features(double shift) {
    std::vector<double> X(n * m);
    for (std::size_t k = 0; k < X.size(); ++k) X[k] = std::sin(1.7 * k + shift);
    return X;
}

std::vector<double> classes(const std::vector<double>& X) {
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = X[i] + X[n + i] > 0.3 ? 2 : (X[i] > 0 ? 1 : 0);
    return y;
}

std::vector<double> signs(const std::vector<double>& X) {
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = X[i] - X[2 * n + i] > 0 ? 1 : -1;
    return y;
}

// The state with its last field bytes cut off and the checksum made valid
// again: every field but the last reads back, so the failure comes late.
std::string cut_short(const std::string& state) {
    std::string body = state.substr(0, state.size() - 4 - 12);
    const std::uint32_t checksum = state_checksum(body);
    for (int k = 0; k < 4; ++k) body.push_back(static_cast<char>((checksum >> (8 * k)) & 0xFF));
    return body;
}

// A failed load leaves the estimator exactly as it was; a good one replaces
// everything saved.
template <class Estimator, class Query>
void check_load_is_all_or_nothing(Estimator& target, const Estimator& other, Query query) {
    const std::string before = save_state(target);
    const std::vector<double> answer = query(target);
    CHECK_THROWS(load_state(target, cut_short(save_state(other))), std::invalid_argument);
    CHECK(save_state(target) == before);
    CHECK(query(target) == answer);
    load_state(target, save_state(other));
    CHECK(save_state(target) == save_state(other));
    // Reloading an estimator's own state changes nothing.
    load_state(target, save_state(target));
    CHECK(save_state(target) == save_state(other));
}

}  // namespace

NATIVE_TEST(load_state_of_a_forest_is_all_or_nothing) {
    const std::vector<double> X = features(0.0);
    const std::vector<double> X2 = features(1.0);
    RandomForestClassification forest(7, 4, 1, 2, 0.0, 64, 16, Gini, Standard, 0, 1, 3);
    forest.fit(X, classes(X), n, m);
    RandomForestClassification other(11, 6, 1, 2, 0.0, 64, 16, Entropy, Standard, 0, 1, 4);
    other.fit(X2, classes(X2), n, m);
    check_load_is_all_or_nothing(
        forest, other, [&](RandomForestClassification& f) { return f.predict_proba(X, n, m); });
    CHECK(forest.predict_proba(X, n, m) == other.predict_proba(X, n, m));
    CHECK(forest.get_trees().size() == 11 && forest.get_n_trees() == 11);
}

NATIVE_TEST(load_state_of_a_tree_is_all_or_nothing) {
    const std::vector<double> X = features(0.0);
    const std::vector<double> X2 = features(2.0);
    DecisionTreeClassification tree(3, 2, 16);
    tree.fit(X, classes(X), n, m);
    DecisionTreeClassification other(6, 2, 32, Entropy, Histogram, 1, 64, 0.0, 0);
    other.fit(X2, classes(X2), n, m);
    check_load_is_all_or_nothing(
        tree, other, [&](DecisionTreeClassification& t) { return t.predict_proba(X, n, m); });
}

NATIVE_TEST(load_state_of_an_svm_is_all_or_nothing) {
    const std::vector<double> X = features(0.0);
    const std::vector<double> X2 = features(3.0);
    SVMClassification svm(1.0, 1e-3, 5, "rbf");
    svm.fit(X, signs(X), n, m);
    SVMClassification other(2.0, 1e-3, 5, "poly", false, 0.5, 1.0, 2);
    other.fit(X2, signs(X2), n, m);
    check_load_is_all_or_nothing(svm, other,
                                 [&](SVMClassification& s) { return s.predict_proba(X, n, m); });
    CHECK(svm.predict_score(X, n, m) == other.predict_score(X, n, m));
    CHECK(svm.get_alphas() == other.get_alphas());
    // The solver's kernel cache is not part of the state: the loaded model
    // says so instead of reading a cache of the replaced samples.
    CHECK_THROWS(svm.kernel_value(0, 1), std::runtime_error);
    CHECK(other.kernel_value(0, 1) == other.kernel_value(1, 0));
}

NATIVE_TEST(load_state_of_kmeans_is_all_or_nothing) {
    const std::vector<double> X = features(0.0);
    KMeans kmeans(3, 20, 1e-6);
    kmeans.fit(X, n, m);
    KMeans other(5, 20, 1e-6, ELKAN, true);
    other.fit(features(4.0), n, m);
    check_load_is_all_or_nothing(kmeans, other, [&](KMeans& k) { return k.transform(X, n, m); });
    CHECK(kmeans.get_centroids() == other.get_centroids());
}
