#pragma once

#include <cstddef>
#include <cstdint>

// A compressed sparse matrix (CSR or CSC) as scipy.sparse holds it, read in
// place. The matrix is seen along its major axis (the rows of CSR, the
// columns of CSC): major slot s lists the minor indices and the values of its
// entries [offsets[s], offsets[s + 1]), in any order, duplicates summed as
// scipy sums them. A CSC matrix is the CSR matrix of its transpose, so code
// written for rows serves columns unchanged.
struct CompressedMatrix {
    const void* offsets = nullptr;  // major + 1 entries
    const void* indices = nullptr;
    const void* values = nullptr;
    bool wide_indices = false;      // offsets and indices are int64 (else int32)
    bool single_precision = false;  // values are float32 (else float64)
    std::size_t major = 0;
    std::size_t minor = 0;
};

// Throws std::invalid_argument unless the offsets start at 0, never decrease,
// and every index lies in [0, minor).
void check_compressed(const CompressedMatrix& A);

// Whether each slot's indices ascend strictly (scipy's canonical format).
bool has_sorted_indices(const CompressedMatrix& A);

// Calls work(offsets, indices, values) with A's arrays at their own types:
// offsets and indices both int32 or both int64, values float or double.
template <class Work>
void visit_compressed(const CompressedMatrix& A, Work&& work) {
    auto with_values = [&](const auto* offsets, const auto* indices) {
        if (A.single_precision) {
            work(offsets, indices, static_cast<const float*>(A.values));
        } else {
            work(offsets, indices, static_cast<const double*>(A.values));
        }
    };
    if (A.wide_indices) {
        with_values(static_cast<const std::int64_t*>(A.offsets),
                    static_cast<const std::int64_t*>(A.indices));
    } else {
        with_values(static_cast<const std::int32_t*>(A.offsets),
                    static_cast<const std::int32_t*>(A.indices));
    }
}
