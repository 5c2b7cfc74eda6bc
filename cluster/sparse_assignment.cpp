/*
 * Measures compressed sparse rows against a set of k-means centres: nearest labels, distances,
 * inertia, and the feature variance used as a tolerance scale. A centre table is built once and
 * then rewritten in place between passes, which read its columns and its norms together, so the
 * two must describe the same points. The row passes resolve the index and value types through
 * visit_compressed, then hand fixed blocks of rows to TBB. Blocks share no mutable slot: they
 * write their own rows' answers and one partial or flag, combined after the parallel loop. Labels
 * must be filled before the labelled distances or inertia are asked for.
 */
#include "cluster/sparse_assignment.h"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cluster/dense_rows.h"
#include "cluster/product_screening.h"
#include "core/interruption.h"
#include "core/vector_clones.h"

namespace {

// Rounds up, so 257 rows make 2 blocks and 0 rows none. The passes size their partials and flags
// with this same count, which keeps every block index handed out by for_each_block in range.
std::size_t block_count(std::size_t n) {
    return (n + kSparseBlockRows - 1) / kSparseBlockRows;
}

// Runs body(block, begin, end) once per block of rows, in parallel; body
// writes only its own block's slots.
template <class Body>
void for_each_block(std::size_t n, const Body& body) {
    const std::size_t blocks = block_count(n);
    // A grain of 1 lets TBB hand out single blocks. Which thread runs a block has no effect, since
    // its bounds follow from its index alone.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t block = range.begin(); block != range.end(); ++block) {
                              check_interruption();
                              const std::size_t begin = block * kSparseBlockRows;
                              // The last block may be short: 600 rows give 0-256, 256-512 and
                              // 512-600.
                              body(block, begin, std::min(n, begin + kSparseBlockRows));
                          }
                      });
}

// Whether values[begin ... end) are all finite: Σ 0·v is 0 for finite values
// only (NaN and infinities give NaN), a sum without branches.
template <class Value, class Offset>
bool all_finite(const Value* values, Offset begin, Offset end) {
    // An empty range counts as finite. Once a NaN enters the sum it stays, and the final
    // comparison is then false; a negative value adds -0.0, which still equals 0.0. The test
    // relies on IEEE arithmetic, so compiling with finite-math assumptions would let 0·v fold to 0
    // and defeat it.
    double zero = 0.0;
    for (Offset t = begin; t < end; ++t) zero += 0.0 * static_cast<double>(values[t]);
    return zero == 0.0;
}

// The flags are char because blocks set them concurrently: neighbouring std::vector<bool> elements
// share a word and would race. No blocks at all gives true.
bool all_blocks(const std::vector<char>& flags) {
    return std::all_of(flags.begin(), flags.end(), [](char flag) { return flag != 0; });
}

// The block partials added in block order.
double ordered_total(const std::vector<double>& partials) {
    // Floating-point addition is not associative, so adding as blocks finish would change the last
    // bits from run to run.
    double total = 0.0;
    for (const double partial : partials) total += partial;
    return total;
}

// Σ ((x - c)² - c²) + ||c||² over the entries of one row, clamped at 0:
// unlike ||x||² - 2 x·c + ||c||² it keeps its precision when x is near c.
template <class Index, class Value>
double labelled_distance(const Index* indices, const Value* values, Index begin, Index end,
                         const FeatureMajorCentres& centres, std::size_t label) {
    // The norm already holds c² for every feature, which is the full cost of an absent entry; a
    // stored entry swaps its c² for (x - c)². For x = (3, 0) and c = (1, 2), the entry adds 4 - 1
    // = 3 to the norm 5, giving 8 = 2² + 2². An index stored twice in a row would not act as the
    // sum of its values.
    double sum = 0.0;
    const double* columns = centres.columns.data() + label;
    for (Index t = begin; t < end; ++t) {
        const double centre = columns[static_cast<std::size_t>(indices[t]) * centres.width];
        const double difference = static_cast<double>(values[t]) - centre;
        sum += difference * difference - centre * centre;
    }
    sum += centres.norms[label];
    // Written as a comparison so that NaN, for which it is false, passes through instead of
    // turning into 0.
    return sum < 0.0 ? 0.0 : sum;
}

}  // namespace

// The kernels are always_inline, so their loops are compiled inside these functions and take the
// vector width chosen for each of them.
#define TARNBOK_ROW_PRODUCTS(Index, Value)                                                        \
    TARNBOK_VECTOR_CLONES void compressed_row_products(                                           \
        const Index* indices, const Value* values, Index begin, Index end, const double* columns, \
        std::size_t width, double* products) {                                                    \
        sparse_row_products(indices, values, begin, end, columns, width, products);               \
    }                                                                                             \
    TARNBOK_VECTOR_CLONES void compressed_pair_products(                                          \
        const Index* indices, const Value* values, Index begin, Index end, Index other_begin,     \
        Index other_end, const double* columns, std::size_t width, double* products,              \
        double* other_products) {                                                                 \
        sparse_pair_products(indices, values, begin, end, other_begin, other_end, columns, width, \
                             products, other_products);                                           \
    }
// These four pairs must match the declarations in the header; a further index or value type needs
// a line in both places.
TARNBOK_ROW_PRODUCTS(std::int32_t, float)
TARNBOK_ROW_PRODUCTS(std::int32_t, double)
TARNBOK_ROW_PRODUCTS(std::int64_t, float)
TARNBOK_ROW_PRODUCTS(std::int64_t, double)
#undef TARNBOK_ROW_PRODUCTS

FeatureMajorCentres feature_major_centres(const double* points, std::size_t k, std::size_t m) {
    FeatureMajorCentres centres;
    centres.k = k;
    centres.features = m;
    centres.width = padded_width(k, 4);
    centres.columns.resize(m * centres.width);
    centres.norms.resize(k);
    // The table is still all zeros here, so the returned shift measures nothing useful and is
    // dropped.
    replace_centres(centres, points);
    return centres;
}

// One sweep both measures the movement and overwrites the table. Bands own disjoint features and
// separate rows of partials, so they run without locks.
double replace_centres(FeatureMajorCentres& centres, const double* points) {
    const std::size_t k = centres.k;
    const std::size_t m = centres.features;
    const std::size_t width = centres.width;
    // Bands of features fixed by m, each with its own partial shifts, added
    // in band order.
    constexpr std::size_t kBandFeatures = 2048;
    // 5000 features make 3 bands, the last covering 4096-5000. With no features, the single band
    // does nothing.
    const std::size_t bands = std::max<std::size_t>(1, (m + kBandFeatures - 1) / kBandFeatures);
    std::vector<double> partials(bands * k, 0.0);
    tbb::parallel_for(std::size_t{0}, bands, [&](std::size_t band) {
        double* shifts = partials.data() + band * k;
        const std::size_t end = std::min(m, (band + 1) * kBandFeatures);
        for (std::size_t f = band * kBandFeatures; f < end; ++f) {
            double* column = centres.columns.data() + f * width;
            // Runs over the padding too: with k = 5 and width 8, columns 5 to 7 are refreshed as
            // copies of centre 4.
            for (std::size_t c = 0; c < width; ++c) {
                const double value = points[std::min(c, k - 1) * m + f];
                // Padding stays out of the shifts, which have k slots per band and must count the
                // last centre once. The old value has to be read before the assignment below
                // replaces it.
                if (c < k) {
                    const double difference = value - column[c];
                    shifts[c] += difference * difference;
                }
                column[c] = value;
            }
        }
    });
    double total = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
        double squared = 0.0;
        for (std::size_t band = 0; band < bands; ++band) squared += partials[band * k + c];
        const double shift = std::sqrt(squared);
        total += shift * shift;
        // Refreshed along with the columns, because scores and distances combine both; a stale
        // norm would bias every comparison with this centre.
        centres.norms[c] = squared_norm(points + c * m, m);
    }
    return total;
}

std::vector<double> sparse_row_norms(const CompressedMatrix& X) {
    std::vector<double> norms(X.major, 0.0);
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        (void)indices;
        for_each_block(X.major, [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                double sum = 0.0;
                for (auto t = offsets[i]; t < offsets[i + 1]; ++t) {
                    // Widened before squaring: a float of 1e30 squares to 1e60, which fits a
                    // double but not a float.
                    const double value = static_cast<double>(values[t]);
                    sum += value * value;
                }
                norms[i] = sum;
            }
        });
    });
    return norms;
}

// Scores each row against the k centres from its products, then measures only the winner precisely
// if inertia is wanted. Labels are written even when *finite comes back false, so check it before
// using them: a row holding a NaN scores NaN everywhere and keeps label 0.
double sparse_assign(const CompressedMatrix& X, const double* sample_weight,
                     const FeatureMajorCentres& centres, int* labels, bool with_inertia,
                     bool* finite) {
    std::vector<double> partials(block_count(X.major), 0.0);
    std::vector<char> finite_blocks(finite == nullptr ? 0 : block_count(X.major), 1);
    const std::size_t k = centres.k;
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        for_each_block(X.major, [&](std::size_t block, std::size_t begin, std::size_t end) {
            // Local to the block, so threads never share it; two rows of products are held because
            // rows are taken in pairs.
            std::vector<double> products(2 * centres.width);
            double inertia = 0.0;
            if (finite != nullptr) {
                // Rows lie end to end in CSR, so one scan from the first row's offset to the last
                // row's end covers the block.
                finite_blocks[block] = all_finite(values, offsets[begin], offsets[end]);
            }
            each_row_products(
                offsets, indices, values, begin, end, centres.columns.data(), centres.width,
                products.data(), [&](std::size_t i, const double* row_products) {
                    std::size_t best = 0;
                    // Needs at least one centre. Scores omit ||x||² and may be negative: for x =
                    // (1, 0) and centres (1, 2) and (1, 0), they are 5 - 2 = 3 and 1 - 2 = -1,
                    // where the distances are 4 and 0. The order is the same.
                    double lowest = centres.norms[0] - 2.0 * row_products[0];
                    for (std::size_t c = 1; c < k; ++c) {
                        const double score = centres.norms[c] - 2.0 * row_products[c];
                        // Strict, so a tie keeps the lower index.
                        if (score < lowest) {
                            lowest = score;
                            best = c;
                        }
                    }
                    labels[i] = static_cast<int>(best);
                    if (with_inertia) {
                        const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
                        // Measured afresh instead of adding ||x||² to the lowest score, which
                        // would cancel badly for a row close to its centre.
                        inertia += weight * labelled_distance(indices, values, offsets[i],
                                                              offsets[i + 1], centres, best);
                    }
                });
            partials[block] = inertia;
        });
    });
    if (finite != nullptr) *finite = all_blocks(finite_blocks);
    return with_inertia ? ordered_total(partials) : 0.0;
}

// Labels must lie in 0 ... k - 1, as they index the centre table unchecked.
void sparse_labelled_distances(const CompressedMatrix& X, const FeatureMajorCentres& centres,
                               const int* labels, double* out) {
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        for_each_block(X.major, [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                out[i] = labelled_distance(indices, values, offsets[i], offsets[i + 1], centres,
                                           static_cast<std::size_t>(labels[i]));
            }
        });
    });
}

// Adds the same terms in the same block order as sparse_assign with inertia, but for labels
// already given, so the centres may have moved since the rows were labelled.
double sparse_labelled_inertia(const CompressedMatrix& X, const double* sample_weight,
                               const FeatureMajorCentres& centres, const int* labels) {
    std::vector<double> partials(block_count(X.major), 0.0);
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        for_each_block(X.major, [&](std::size_t block, std::size_t begin, std::size_t end) {
            double inertia = 0.0;
            for (std::size_t i = begin; i < end; ++i) {
                const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
                inertia += weight * labelled_distance(indices, values, offsets[i], offsets[i + 1],
                                                      centres, static_cast<std::size_t>(labels[i]));
            }
            partials[block] = inertia;
        });
    });
    return ordered_total(partials);
}

void sparse_centre_distances(const CompressedMatrix& X, const FeatureMajorCentres& centres,
                             double* out, bool* finite) {
    const std::size_t k = centres.k;
    std::vector<char> finite_blocks(block_count(X.major), 1);
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        for_each_block(X.major, [&](std::size_t block, std::size_t begin, std::size_t end) {
            finite_blocks[block] = all_finite(values, offsets[begin], offsets[end]);
            std::vector<double> products(2 * centres.width);
            each_row_products(
                offsets, indices, values, begin, end, centres.columns.data(), centres.width,
                products.data(), [&](std::size_t i, const double* row_products) {
                    // Unlike the argmin, a distance needs ||x||²; it does not depend on the
                    // centre, so one sum serves the whole row.
                    double norm = 0.0;
                    for (auto t = offsets[i]; t < offsets[i + 1]; ++t) {
                        const double value = static_cast<double>(values[t]);
                        norm += value * value;
                    }
                    // Output rows are k apart, not width, so padding columns are never written
                    // out.
                    double* row = out + i * k;
                    for (std::size_t c = 0; c < k; ++c) {
                        const double squared = (norm - 2.0 * row_products[c]) + centres.norms[c];
                        // Rounding can leave a tiny negative where x nearly equals c, and its root
                        // would be NaN. A NaN input still comes through as NaN.
                        row[c] = std::sqrt(squared < 0.0 ? 0.0 : squared);
                    }
                });
        });
    });
    if (finite != nullptr) *finite = all_blocks(finite_blocks);
}

// Takes two passes over the entries, first for the means and then for squared deviations, and
// accounts for the absent zeros in closed form at the end.
double sparse_mean_feature_variance(const CompressedMatrix& X) {
    const std::size_t n = X.major;
    const std::size_t m = X.minor;
    // Both counts are divisors below.
    if (n == 0 || m == 0) return 0.0;
    // Partial sums over fixed ranges of rows, added in range order; as many
    // as keep them within a sixteenth of X's entries.
    double entries = 0.0;
    visit_compressed(X, [&](const auto* offsets, const auto*, const auto*) {
        entries = static_cast<double>(offsets[n]);
    });
    // Set by X's shape and entry count, not by the thread count, so the rounding is repeatable.
    // With 320,000 entries and 1000 features this gives 10 ranges, hence 10,000 partial sums; very
    // sparse data falls back to one range.
    const std::size_t ranges = std::clamp<std::size_t>(
        static_cast<std::size_t>(entries / (16.0 * 2.0 * static_cast<double>(m))), 1, 16);
    // Rounded up so the ranges cover every row: 100 rows in 3 ranges give spans of 34, the last
    // one cut at 100.
    const std::size_t span = (n + ranges - 1) / ranges;
    std::vector<double> partials(ranges * m);
    std::vector<double> mean(m, 0.0);
    std::vector<double> counts(m, 0.0);
    std::vector<double> squares(m, 0.0);
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* values) {
        // Sums and entry counts, then the squared deviations of the entries.
        auto pass = [&](bool deviations) {
            // Both passes reuse the partials, so the sums of the first must be cleared before the
            // second.
            std::fill(partials.begin(), partials.end(), 0.0);
            tbb::parallel_for(std::size_t{0}, ranges, [&](std::size_t range) {
                double* sums = partials.data() + range * m;
                for (std::size_t i = range * span; i < std::min(n, (range + 1) * span); ++i) {
                    check_interruption();
                    for (auto t = offsets[i]; t < offsets[i + 1]; ++t) {
                        const std::size_t f = static_cast<std::size_t>(indices[t]);
                        const double value = static_cast<double>(values[t]);
                        sums[f] += deviations ? (value - mean[f]) * (value - mean[f]) : value;
                    }
                }
            });
            // The first pass leaves plain sums in mean; they become means only after the division
            // between the passes, which the deviations depend on.
            std::vector<double>& totals = deviations ? squares : mean;
            for (std::size_t range = 0; range < ranges; ++range) {
                for (std::size_t f = 0; f < m; ++f) totals[f] += partials[range * m + f];
            }
        };
        pass(false);
        // Counts stored entries, explicit zeros included, since those already have their deviation
        // in squares. Done serially, as rows in different ranges can hit the same feature.
        for (std::size_t t = 0; t < static_cast<std::size_t>(offsets[n]); ++t) {
            counts[static_cast<std::size_t>(indices[t])] += 1.0;
        }
        for (std::size_t f = 0; f < m; ++f) mean[f] /= static_cast<double>(n);
        pass(true);
    });
    // Absent entries are zeros, each (0 - mean)² from the mean.
    double sum = 0.0;
    for (std::size_t f = 0; f < m; ++f) {
        // For a column 2, 2, 0, 0 with only the 2s stored, the mean is 1, the entries give 2 and
        // the 2 absent zeros add 2·1², so the variance is 4 / 4 = 1.
        const double absent = static_cast<double>(n) - counts[f];
        sum += (squares[f] + absent * mean[f] * mean[f]) / static_cast<double>(n);
    }
    return sum / static_cast<double>(m);
}
