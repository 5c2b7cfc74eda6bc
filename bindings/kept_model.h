#pragma once

#include <string>
#include <string_view>

#include "bindings/native_call.h"

// How an estimator is put back after an update that threw: by default the
// whole saved state. An estimator whose definition keeps part of a failed fit
// overloads this beside its save_state and load_state.
template <class Estimator>
void restore_after_failed_update(Estimator& estimator, std::string_view state) {
    load_state(estimator, state);
}

// The model an update started from, kept as the estimator's saved state
// (save_state / load_state, declared beside each estimator): load_state
// builds the whole model aside before replacing it, so putting the old
// model back cannot leave a mix either.
template <class Estimator>
class KeptModel final : public ModelSnapshot {
public:
    explicit KeptModel(Estimator& estimator) : estimator(estimator) {}

    void take() override { state = save_state(estimator); }
    void restore(UpdateFailure failure) override {
        if (failure == UpdateFailure::interrupted) {
            load_state(estimator, std::string_view(state));
        } else {
            restore_after_failed_update(estimator, std::string_view(state));
        }
    }

private:
    Estimator& estimator;
    std::string state;
};
