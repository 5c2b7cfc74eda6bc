#include "core/sparse_products.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/finite_values.h"
#include "core/interruption.h"
#include "core/typed_matrix.h"

namespace {

constexpr std::size_t slots_per_block = 1024;
// Partial answers of the transposed product held at once, in doubles (2 MB):
// the block count shrinks as the answer widens, so their memory stays small
// beside the basis of an iteration that runs many products.
constexpr std::size_t partial_budget = std::size_t{1} << 18;
constexpr std::size_t most_partials = 64;
// Values of a product's factor read while in cache, in doubles (256 KB).
constexpr std::size_t band_values = std::size_t{1} << 15;

std::size_t block_count(std::size_t slots, std::size_t size) {
    return (slots + size - 1) / size;
}

// out[j] = Σ_b partials[b * width + j], b ascending; out may be partials.
void add_partials_in_order(const double* partials, std::size_t blocks, std::size_t width,
                           double* out) {
    tbb::parallel_for(std::size_t{0}, block_count(width, 4096), [&](std::size_t chunk) {
        const std::size_t last = std::min(width, (chunk + 1) * 4096);
        for (std::size_t j = chunk * 4096; j < last; ++j) {
            double sum = partials[j];
            for (std::size_t block = 1; block < blocks; ++block) sum += partials[block * width + j];
            out[j] = sum;
        }
    });
}

// Σ over slots of visit(slot, partial) into partials of `width` values, the
// slots split into blocks fixed by the shape and width, the partials added
// in block order. They are allocated here, by the calling thread: a worker's
// allocation would stay with its thread's heap once freed.
template <class Visit>
std::vector<double> sum_over_slots(std::size_t slots, std::size_t width, Visit&& visit_slot) {
    if (slots == 0 || width == 0) return std::vector<double>(width, 0.0);
    const std::size_t blocks = std::clamp<std::size_t>(
        std::min(partial_budget / width, block_count(slots, slots_per_block)), 1, most_partials);
    const std::size_t size = (slots + blocks - 1) / blocks;
    std::vector<double> partials(blocks * width, 0.0);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, blocks, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t block = range.begin(); block != range.end(); ++block) {
                check_interruption();
                double* sum = partials.data() + block * width;
                const std::size_t end = std::min(slots, (block + 1) * size);
                for (std::size_t slot = block * size; slot < end; ++slot) visit_slot(slot, sum);
            }
        },
        tbb::simple_partitioner());
    add_partials_in_order(partials.data(), blocks, width, partials.data());
    partials.resize(width);
    return partials;
}

// One slot's row of A V: its entries' rows of V, weighted. Held in
// registers for a single column, where the answer and V could alias.
template <class Index, class Value>
void slot_product(const Index* indices, const Value* values, Index begin, Index end,
                  const double* __restrict V, std::size_t r, double* __restrict out) {
    if (r == 1) {
        // Four running sums, so that the additions do not wait on each other;
        // their order is fixed by the entries' positions alone.
        double sums[4] = {0.0, 0.0, 0.0, 0.0};
        Index t = begin;
        for (; t + 4 <= end; t += 4) {
            for (int lane = 0; lane < 4; ++lane) {
                sums[lane] += static_cast<double>(values[t + lane]) *
                              V[static_cast<std::size_t>(indices[t + lane])];
            }
        }
        for (int lane = 0; t < end; ++t, ++lane) {
            sums[lane] += static_cast<double>(values[t]) * V[static_cast<std::size_t>(indices[t])];
        }
        out[0] = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        return;
    }
    for (Index t = begin; t < end; ++t) {
        const double value = static_cast<double>(values[t]);
        const double* __restrict row = V + static_cast<std::size_t>(indices[t]) * r;
        for (std::size_t c = 0; c < r; ++c) out[c] += value * row[c];
    }
}

}  // namespace

std::vector<double> major_product(const CompressedMatrix& A, const double* V, std::size_t r) {
    std::vector<double> product(A.major * r, 0.0);
    if (product.empty()) return product;
    // Where V outgrows the cache, a block of slots walks V in bands of its
    // rows, each slot's entries taken up to the band's end: the band stays
    // in cache for the whole block. Every entry is still added in its slot's
    // order, so the answer is the unbanded one.
    const std::size_t band = std::max<std::size_t>(1, band_values / r);
    const bool banded = r > 1 && A.minor > band;
    visit_compressed(A, [&](const auto* offsets, const auto* indices, const auto* values) {
        using Index = std::decay_t<decltype(*indices)>;
        const std::size_t blocks = block_count(A.major, slots_per_block);
        tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
            check_interruption();
            const std::size_t first = block * slots_per_block;
            const std::size_t end = std::min(A.major, first + slots_per_block);
            if (!banded) {
                for (std::size_t slot = first; slot < end; ++slot) {
                    slot_product(indices, values, offsets[slot], offsets[slot + 1], V, r,
                                 product.data() + slot * r);
                }
                return;
            }
            Index cursors[slots_per_block];
            for (std::size_t slot = first; slot < end; ++slot)
                cursors[slot - first] = offsets[slot];
            for (std::size_t limit = band;; limit += band) {
                const auto bound = static_cast<Index>(std::min(limit, A.minor));
                for (std::size_t slot = first; slot < end; ++slot) {
                    Index& t = cursors[slot - first];
                    const Index stop = offsets[slot + 1];
                    double* __restrict out = product.data() + slot * r;
                    for (; t < stop && (indices[t] < bound || limit >= A.minor); ++t) {
                        const double value = static_cast<double>(values[t]);
                        const double* __restrict row = V + static_cast<std::size_t>(indices[t]) * r;
                        for (std::size_t c = 0; c < r; ++c) out[c] += value * row[c];
                    }
                }
                if (limit >= A.minor) break;
            }
        });
    });
    return product;
}

std::vector<double> minor_product(const CompressedMatrix& A, const double* U, std::size_t r) {
    std::vector<double> product;
    visit_compressed(A, [&](const auto* offsets, const auto* indices, const auto* values) {
        product = sum_over_slots(A.major, A.minor * r, [&](std::size_t slot, double* sum) {
            const double* __restrict weights = U + slot * r;
            if (r == 1) {
                const double weight = weights[0];
                for (auto t = offsets[slot]; t < offsets[slot + 1]; ++t) {
                    sum[static_cast<std::size_t>(indices[t])] +=
                        static_cast<double>(values[t]) * weight;
                }
                return;
            }
            for (auto t = offsets[slot]; t < offsets[slot + 1]; ++t) {
                const double value = static_cast<double>(values[t]);
                double* __restrict out = sum + static_cast<std::size_t>(indices[t]) * r;
                for (std::size_t c = 0; c < r; ++c) out[c] += value * weights[c];
            }
        });
    });
    return product;
}

CentredGramProduct::CentredGramProduct(const CompressedMatrix& A, const double* mean,
                                       std::size_t mean_size, bool mean_per_slot, bool on_major)
    : A(A), mean(mean), mean_per_slot(mean_per_slot), on_major(on_major) {
    if (mean_size != (mean_per_slot ? A.major : A.minor)) {
        throw std::invalid_argument("the mean must hold one value per column of X");
    }
    if (on_major) return;
    const std::size_t width = A.minor + 1;
    blocks = std::clamp<std::size_t>(
        std::min(partial_budget / width, block_count(A.major, slots_per_block)), 1, most_partials);
    partials.assign(blocks * width, 0.0);
}

void CentredGramProduct::major_side(const double* x, double* out) const {
    // For CSR, Xc = X - 1 meanᵀ and XcXcᵀ u = Xc s with s = Xᵀu - mean Σu; for
    // CSC, A = Xᵀ and XcᵀXc v = A t - mean Σt with t = Aᵀv - 1 (mean·v).
    std::vector<double> s = minor_product(A, x, 1);
    double weight = 0.0;
    for (std::size_t i = 0; i < A.major; ++i) weight += mean_per_slot ? mean[i] * x[i] : x[i];
    for (std::size_t j = 0; j < A.minor; ++j) s[j] -= mean_per_slot ? weight : mean[j] * weight;
    const std::vector<double> product = major_product(A, s.data(), 1);
    double shift = 0.0;
    for (std::size_t j = 0; j < A.minor; ++j) shift += mean_per_slot ? s[j] : mean[j] * s[j];
    for (std::size_t i = 0; i < A.major; ++i) {
        out[i] = product[i] - (mean_per_slot ? mean[i] * shift : shift);
    }
}

void CentredGramProduct::operator()(const double* v, double* out) {
    if (on_major) {
        major_side(v, out);
        return;
    }
    const std::size_t minor = A.minor;
    const std::size_t width = minor + 1;
    // Xc = X - 1 meanᵀ. For CSR each slot is a row x: its centred product
    // with v is x·v - mean·v, and Σ t x less mean Σ t is XcᵀXc v. For CSC
    // each slot is a column x_j: its centred product is x_j·v - mean_j Σv,
    // and Σ t_j x_j less 1 Σ mean_j t_j is XcXcᵀ v.
    double shift = 0.0;
    if (mean_per_slot) {
        for (std::size_t i = 0; i < minor; ++i) shift += v[i];
    } else {
        for (std::size_t j = 0; j < minor; ++j) shift += mean[j] * v[j];
    }
    const std::size_t size = (A.major + blocks - 1) / blocks;
    visit_compressed(A, [&](const auto* offsets, const auto* indices, const auto* values) {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, blocks, 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                for (std::size_t block = range.begin(); block != range.end(); ++block) {
                    check_interruption();
                    double* sum = partials.data() + block * width;
                    std::fill(sum, sum + width, 0.0);
                    const std::size_t end = std::min(A.major, (block + 1) * size);
                    for (std::size_t slot = block * size; slot < end; ++slot) {
                        double dot = 0.0;
                        slot_product(indices, values, offsets[slot], offsets[slot + 1], v, 1, &dot);
                        const double t = dot - (mean_per_slot ? mean[slot] * shift : shift);
                        for (auto e = offsets[slot]; e < offsets[slot + 1]; ++e) {
                            sum[static_cast<std::size_t>(indices[e])] +=
                                static_cast<double>(values[e]) * t;
                        }
                        sum[minor] += mean_per_slot ? mean[slot] * t : t;
                    }
                }
            },
            tbb::simple_partitioner());
    });
    add_partials_in_order(partials.data(), blocks, width, partials.data());
    const double total = partials[minor];
    for (std::size_t j = 0; j < minor; ++j) {
        out[j] = partials[j] - (mean_per_slot ? total : mean[j] * total);
    }
}

FeatureMoments feature_moments(const CompressedMatrix& A, bool rows_major) {
    FeatureMoments moments;
    const std::size_t features = rows_major ? A.minor : A.major;
    const double samples = static_cast<double>(rows_major ? A.major : A.minor);
    visit_compressed(A, [&](const auto* offsets, const auto* indices, const auto* values) {
        if (!rows_major) {
            // Each feature is one slot: its entries summed in their order.
            moments.mean.assign(features, 0.0);
            moments.centred_squares.assign(features, 0.0);
            tbb::parallel_for(std::size_t{0}, features, [&](std::size_t j) {
                double sum = 0.0;
                for (auto t = offsets[j]; t < offsets[j + 1]; ++t) sum += values[t];
                const double mean = samples > 0.0 ? sum / samples : 0.0;
                double squares = 0.0;
                for (auto t = offsets[j]; t < offsets[j + 1]; ++t) {
                    const double deviation = static_cast<double>(values[t]) - mean;
                    squares += deviation * deviation;
                }
                const auto entries = static_cast<double>(offsets[j + 1] - offsets[j]);
                moments.mean[j] = mean;
                moments.centred_squares[j] = squares + (samples - entries) * mean * mean;
            });
            return;
        }
        // Sums and entry counts in one pass, the deviations in a second.
        std::vector<double> sums =
            sum_over_slots(A.major, 2 * features, [&](std::size_t slot, double* sum) {
                for (auto t = offsets[slot]; t < offsets[slot + 1]; ++t) {
                    const auto j = static_cast<std::size_t>(indices[t]);
                    sum[2 * j] += values[t];
                    sum[2 * j + 1] += 1.0;
                }
            });
        moments.mean.resize(features);
        for (std::size_t j = 0; j < features; ++j) {
            moments.mean[j] = samples > 0.0 ? sums[2 * j] / samples : 0.0;
        }
        const std::vector<double>& mean = moments.mean;
        moments.centred_squares =
            sum_over_slots(A.major, features, [&](std::size_t slot, double* sum) {
                for (auto t = offsets[slot]; t < offsets[slot + 1]; ++t) {
                    const auto j = static_cast<std::size_t>(indices[t]);
                    const double deviation = static_cast<double>(values[t]) - mean[j];
                    sum[j] += deviation * deviation;
                }
            });
        for (std::size_t j = 0; j < features; ++j) {
            moments.centred_squares[j] += (samples - sums[2 * j + 1]) * mean[j] * mean[j];
        }
    });
    return moments;
}

std::vector<double> minor_gram(const CompressedMatrix& A) {
    const std::size_t m = A.minor;
    std::vector<double> gram(m * m, 0.0);
    if (gram.empty()) return gram;
    // Column j of the upper triangle gathers, from every slot holding j, the
    // products with the slot's entries of index at most j: ordered pairs, so
    // duplicate entries sum as (a + b)² does.
    const std::size_t bands = std::clamp<std::size_t>(m / 32, 1, 64);
    const std::size_t width = (m + bands - 1) / bands;
    visit_compressed(A, [&](const auto* offsets, const auto* indices, const auto* values) {
        tbb::parallel_for(std::size_t{0}, bands, [&](std::size_t band) {
            const std::size_t first = band * width;
            const std::size_t last = std::min(m, first + width);
            for (std::size_t slot = 0; slot < A.major; ++slot) {
                if (slot % 4096 == 0) check_interruption();
                for (auto q = offsets[slot]; q < offsets[slot + 1]; ++q) {
                    const auto j = static_cast<std::size_t>(indices[q]);
                    if (j < first || j >= last) continue;
                    const double value = static_cast<double>(values[q]);
                    double* column = gram.data() + j * m;
                    for (auto p = offsets[slot]; p < offsets[slot + 1]; ++p) {
                        const auto i = static_cast<std::size_t>(indices[p]);
                        if (i <= j) column[i] += static_cast<double>(values[p]) * value;
                    }
                }
            }
        });
    });
    return gram;
}

ScatterStatistics sparse_scatter(const CompressedMatrix& A) {
    const std::size_t m = A.minor;
    FeatureMoments moments = feature_moments(A, true);
    std::vector<double> scatter = minor_gram(A);
    const double n = static_cast<double>(A.major);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            scatter[i + j * m] -= n * moments.mean[i] * moments.mean[j];
            scatter[j + i * m] = scatter[i + j * m];
        }
        scatter[j + j * m] = moments.centred_squares[j];
    }
    ScatterStatistics statistics;
    statistics.count = n;
    statistics.mean = std::move(moments.mean);
    statistics.scatter = std::move(scatter);
    return statistics;
}

bool compressed_values_finite(const CompressedMatrix& A) {
    bool finite = true;
    visit_compressed(A, [&](const auto* offsets, const auto*, const auto* values) {
        const auto entries = static_cast<std::size_t>(offsets[A.major]);
        if constexpr (std::is_same_v<std::decay_t<decltype(*values)>, double>) {
            finite = finite_values(values, entries);
        } else {
            for (std::size_t t = 0; t < entries; ++t) finite = std::isfinite(values[t]) && finite;
        }
    });
    return finite;
}
