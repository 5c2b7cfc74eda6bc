#include "core/compressed_matrix.h"

#include <stdexcept>
#include <string>

void check_compressed(const CompressedMatrix& A) {
    bool valid = true;
    visit_compressed(A, [&](const auto* offsets, const auto* indices, const auto*) {
        if (offsets[0] != 0) valid = false;
        for (std::size_t slot = 0; valid && slot < A.major; ++slot) {
            if (offsets[slot + 1] < offsets[slot]) valid = false;
        }
        if (!valid) return;
        const auto entries = static_cast<std::size_t>(offsets[A.major]);
        for (std::size_t t = 0; t < entries; ++t) {
            if (indices[t] < 0 || static_cast<std::size_t>(indices[t]) >= A.minor) valid = false;
        }
    });
    if (!valid) {
        throw std::invalid_argument(
            "the sparse matrix's offsets must start at 0 and never decrease, and its indices "
            "must lie in [0, " +
            std::to_string(A.minor) + ")");
    }
}

bool has_sorted_indices(const CompressedMatrix& A) {
    bool sorted = true;
    visit_compressed(A, [&](const auto* offsets, const auto* indices, const auto*) {
        for (std::size_t slot = 0; sorted && slot < A.major; ++slot) {
            for (auto t = offsets[slot] + 1; t < offsets[slot + 1]; ++t) {
                if (indices[t] <= indices[t - 1]) {
                    sorted = false;
                    break;
                }
            }
        }
    });
    return sorted;
}
