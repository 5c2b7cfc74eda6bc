/*
 * Picks k rows as starting centres by weighted random draws, alternating serial drawing with
 * parallel passes over fixed blocks of rows. The rows being tested are scattered into a small
 * dense column set, so one traversal of a block measures its rows against all of them. A chosen
 * centre is not folded into the closest distances at once: it waits in a pending column until the
 * next pass, or until a draw lands in a block that still lacks it. Block potentials and their
 * prefix sums are already current by then, which lets a draw find its block before the distances
 * inside are refreshed.
 */
#include "cluster/sparse_seeding.h"

#include <algorithm>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cluster/dense_rows.h"
#include "cluster/sparse_assignment.h"
#include "core/interruption.h"

namespace {

// Rows per block of the seeding's sums.
constexpr std::size_t kSeedingRows = 1024;

// Feature-major columns of the rows of one step: the candidates, then the
// centre chosen last (still to be taken in by some blocks), zero-padded.
struct StepColumns {
    // Slots are filled by addition and emptied entry by entry, so a slot has to be all zero before
    // a row is placed in it.
    std::vector<double> columns;  // m x width
    std::vector<double> norms;    // width
    std::vector<std::size_t> rows;
    std::size_t width = 0;
};

// Scatters one sparse row into column `slot`. The addition makes repeated indices within a row sum
// up, and it also means a leftover from an earlier row would corrupt the products.
template <class Offset, class Index, class Value>
void place_row(StepColumns& step, std::size_t slot, std::size_t row, const Offset* offsets,
               const Index* indices, const Value* values, const double* norms) {
    for (auto t = offsets[row]; t < offsets[row + 1]; ++t) {
        step.columns[static_cast<std::size_t>(indices[t]) * step.width + slot] +=
            static_cast<double>(values[t]);
    }
    step.norms[slot] = norms[row];
}

// Undoes place_row by zeroing just the entries that row touched, which costs its stored entries
// rather than m x width. `row` must be the one that was placed in `slot`.
template <class Offset, class Index>
void clear_row(StepColumns& step, std::size_t slot, std::size_t row, const Offset* offsets,
               const Index* indices) {
    for (auto t = offsets[row]; t < offsets[row + 1]; ++t) {
        step.columns[static_cast<std::size_t>(indices[t]) * step.width + slot] = 0.0;
    }
}

// Rounding can push the expression slightly below zero for a row that nearly equals the centre;
// the clamp keeps potentials from decreasing along the running sums.
inline double seeding_distance(double product, double column_norm, double row_norm) {
    const double distance = (column_norm - 2.0 * product) + row_norm;
    return distance < 0.0 ? 0.0 : distance;
}

// The last block may be short: n = 2500 gives 3 blocks, the last covering rows 2048 to 2499.
struct Blocks {
    std::size_t count = 0;
    std::size_t n = 0;
    std::size_t begin(std::size_t block) const { return block * kSeedingRows; }
    std::size_t end(std::size_t block) const { return std::min(n, (block + 1) * kSeedingRows); }
};

// Blocks run concurrently in no set order, so a body may write only to its own block's entries.
template <class Body>
void for_each_seeding_block(const Blocks& blocks, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks.count, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t block = range.begin(); block != range.end(); ++block) {
                              check_interruption();
                              body(block);
                          }
                      });
}

}  // namespace

// Requires k >= 1 and `first` below n, and trials >= 1 once k exceeds 1.
std::vector<std::int64_t> sparse_kmeans_plusplus(const CompressedMatrix& X, const double* norms,
                                                 const double* sample_weight, std::size_t k,
                                                 std::size_t first, const double* uniforms,
                                                 std::size_t trials) {
    const std::size_t n = X.major;
    const std::size_t m = X.minor;
    const Blocks blocks{(n + kSeedingRows - 1) / kSeedingRows, n};
    std::vector<std::int64_t> chosen(k);
    chosen[0] = static_cast<std::int64_t>(first);
    std::vector<double> closest(n);
    std::vector<double> block_potentials(blocks.count);
    // prefixes[b] is the potential of the blocks before b, and the last entry is the total: block
    // potentials 2, 3, 1 give 0, 2, 5, 6.
    std::vector<double> prefixes(blocks.count + 1, 0.0);
    // Whether a block has taken in the centre chosen last.
    std::vector<char> updated(blocks.count, 1);
    // The centre chosen last sits in column `trials`.
    StepColumns step;
    step.width = padded_width(trials + 1, 4);
    step.columns.assign(m * step.width, 0.0);
    step.norms.assign(step.width, 0.0);
    step.rows.assign(trials + 1, 0);
    const std::size_t pending = trials;
    // One run of `trials` sums per block, so parallel blocks never add into a shared total.
    std::vector<double> partials(blocks.count * trials);

    auto weight_of = [&](std::size_t i) {
        return sample_weight == nullptr ? 1.0 : sample_weight[i];
    };
    auto set_prefixes = [&] {
        for (std::size_t b = 0; b < blocks.count; ++b) {
            prefixes[b + 1] = prefixes[b] + block_potentials[b];
        }
    };

    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        // Closest distances of a block's rows after the pending centre.
        auto take_in = [&](std::size_t block) {
            std::vector<double> products(2 * step.width);
            each_row_products(offsets, indices, values, blocks.begin(block), blocks.end(block),
                              step.columns.data(), step.width, products.data(),
                              [&](std::size_t i, const double* row_products) {
                                  const double distance = seeding_distance(
                                      row_products[pending], step.norms[pending], norms[i]);
                                  closest[i] = std::min(closest[i], distance);
                              });
        };
        place_row(step, pending, first, offsets, indices, values, norms);
        step.rows[pending] = first;
        // Starting from infinity makes the first centre's distance win the minimum in every row.
        for_each_seeding_block(blocks, [&](std::size_t block) {
            std::fill(closest.begin() + static_cast<std::ptrdiff_t>(blocks.begin(block)),
                      closest.begin() + static_cast<std::ptrdiff_t>(blocks.end(block)),
                      std::numeric_limits<double>::infinity());
            take_in(block);
            double potential = 0.0;
            for (std::size_t i = blocks.begin(block); i < blocks.end(block); ++i) {
                potential += weight_of(i) * closest[i];
            }
            block_potentials[block] = potential;
        });
        set_prefixes();
        for (std::size_t c = 1; c < k; ++c) {
            const double potential = prefixes[blocks.count];
            for (std::size_t j = 0; j < trials; ++j) {
                const double target = uniforms[(c - 1) * trials + j] * potential;
                // With prefixes 0, 2, 5, 6 and u = 0.5 the target is 3, so block 1 is taken and
                // its rows must contribute 1 more. A potential of 0 makes the target 0, which
                // selects row 0.
                std::size_t block = 0;
                while (block < blocks.count && prefixes[block + 1] < target) ++block;
                std::size_t row = n - 1;
                if (block < blocks.count) {
                    // The prefixes already count the pending centre, while this block's distances
                    // may not; walking stale, larger distances would stop at too early a row.
                    if (!updated[block]) {
                        take_in(block);
                        updated[block] = 1;
                    }
                    // The running sum ends the block at the next prefix, so
                    // the block whose end reaches the target holds the row.
                    double within = 0.0;
                    row = blocks.end(block) - 1;
                    for (std::size_t i = blocks.begin(block); i < blocks.end(block); ++i) {
                        within += weight_of(i) * closest[i];
                        // Adds in the same form as set_prefixes, so the comparison at the block's
                        // end matches the one that selected the block.
                        if (prefixes[block] + within >= target) {
                            row = i;
                            break;
                        }
                    }
                }
                step.rows[j] = row;
                place_row(step, j, row, offsets, indices, values, norms);
            }
            for_each_seeding_block(blocks, [&](std::size_t block) {
                std::vector<double> products(2 * step.width);
                double* sums = partials.data() + block * trials;
                std::fill(sums, sums + trials, 0.0);
                // Blocks refreshed during the draws skip the pending centre here; the others take
                // it in before their candidates are measured against `closest`.
                const bool take = !updated[block];
                each_row_products(
                    offsets, indices, values, blocks.begin(block), blocks.end(block),
                    step.columns.data(), step.width, products.data(),
                    [&](std::size_t i, const double* row_products) {
                        if (take) {
                            closest[i] = std::min(closest[i],
                                                  seeding_distance(row_products[pending],
                                                                   step.norms[pending], norms[i]));
                        }
                        const double weight = weight_of(i);
                        for (std::size_t j = 0; j < trials; ++j) {
                            const double distance =
                                seeding_distance(row_products[j], step.norms[j], norms[i]);
                            // The potential if candidate j were added: with weight 2 and closest
                            // 5, a distance of 3 adds 6 and a distance of 7 adds 10.
                            sums[j] += weight * std::min(closest[i], distance);
                        }
                    });
                // Flags are separate chars, so concurrent blocks write distinct memory locations.
                updated[block] = 1;
            });
            std::vector<double> potentials(trials, 0.0);
            for (std::size_t b = 0; b < blocks.count; ++b) {
                for (std::size_t j = 0; j < trials; ++j) potentials[j] += partials[b * trials + j];
            }
            std::size_t best = 0;
            for (std::size_t j = 1; j < trials; ++j) {
                if (potentials[j] < potentials[best]) best = j;
            }
            chosen[c] = static_cast<std::int64_t>(step.rows[best]);
            // Runs through `trials` inclusive, so the old pending centre is cleared too before the
            // winner is added to that column.
            for (std::size_t j = 0; j <= trials; ++j) {
                clear_row(step, j, step.rows[j], offsets, indices);
            }
            // No draw follows the last centre, so its distances are never needed.
            if (c + 1 == k) break;
            place_row(step, pending, step.rows[best], offsets, indices, values, norms);
            step.rows[pending] = step.rows[best];
            for (std::size_t b = 0; b < blocks.count; ++b) {
                // The winner's partial sums already include its own distances, so they serve as
                // the new block potentials without another pass over the rows.
                block_potentials[b] = partials[b * trials + best];
            }
            set_prefixes();
            // From here `closest` lags behind the prefixes until each block takes in the new
            // pending centre.
            std::fill(updated.begin(), updated.end(), 0);
        }
    });
    return chosen;
}
