/*
 * Checks a compressed matrix in place, at whichever index width it holds, before other code relies
 * on its structure. Validation runs in two stages: a serial pass over the offsets, then a parallel
 * pass over the indices, whose extent comes from the last offset. The ordering test is separate
 * and serial, and takes the offsets as already valid.
 */
#include "core/compressed_matrix.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

void check_compressed(const CompressedMatrix& A) {
    bool valid = true;
    visit_compressed(A, [&](const auto* offsets, const auto* indices, const auto*) {
        if (offsets[0] != 0) valid = false;
        for (std::size_t slot = 0; valid && slot < A.major; ++slot) {
            if (offsets[slot + 1] < offsets[slot]) valid = false;
        }
        // The last offset can serve as the entry count only once the offsets are known to start at
        // 0 and never decrease; otherwise the index pass could read out of range.
        if (!valid) return;
        // Every entry's index, by blocks of entries in parallel: the answer
        // is an AND, the same in any order.
        const auto entries = static_cast<std::size_t>(offsets[A.major]);
        constexpr std::size_t entries_per_block = std::size_t{1} << 16;
        // Rounds up, so 65537 entries make two blocks, the second holding one entry. With no
        // entries there are no blocks and the reduction yields its identity, true.
        const std::size_t blocks = (entries + entries_per_block - 1) / entries_per_block;
        using Index = std::decay_t<decltype(*indices)>;
        using Unsigned = std::make_unsigned_t<Index>;
        // Past the index type's positive range only a negative index lies out of bounds.
        const Unsigned bound =
            A.minor > std::numeric_limits<Unsigned>::max() / 2
                ? static_cast<Unsigned>(std::numeric_limits<Unsigned>::max() / 2 + 1)
                : static_cast<Unsigned>(A.minor);
        valid = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, blocks), true,
            [&](const tbb::blocked_range<std::size_t>& range, bool ok) {
                for (std::size_t block = range.begin(); ok && block != range.end(); ++block) {
                    const std::size_t end = std::min(entries, (block + 1) * entries_per_block);
                    // A negative index is a large unsigned one: one compare,
                    // without branches, so that the loop vectorises.
                    Unsigned outside = 0;
                    // With minor = 5, an int32 index of -1 becomes 4294967295 and fails the same
                    // compare as 5 would.
                    for (std::size_t t = block * entries_per_block; t < end; ++t) {
                        outside |=
                            static_cast<Unsigned>(static_cast<Unsigned>(indices[t]) >= bound);
                    }
                    ok = outside == 0;
                }
                return ok;
            },
            [](bool left, bool right) { return left && right; });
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
            // Starts at the slot's second entry, so slots with zero or one entry pass. Indices 2,
            // 5, 5 fail, since a duplicate breaks strict ascent.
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
