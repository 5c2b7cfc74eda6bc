#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "bindings/native_call.h"

// The model an update started from, kept by copying the estimator.
// Estimators that cannot be copied are not restored.
template <class Estimator>
class KeptModel final : public ModelSnapshot {
public:
    explicit KeptModel(Estimator& estimator) : estimator(estimator) {}

    void take() override {
        if constexpr (std::is_copy_constructible_v<Estimator>) copy.emplace(estimator);
    }
    void restore() override {
        if constexpr (std::is_copy_constructible_v<Estimator>) {
            if (copy) estimator = std::move(*copy);
        }
    }

private:
    Estimator& estimator;
    std::optional<Estimator> copy;
};
