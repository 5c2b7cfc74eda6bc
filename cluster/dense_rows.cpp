#include "cluster/dense_rows.h"

namespace {

// Rows below which a chunk is not worth a task of its own.
constexpr std::size_t kMinimumChunkRows = 1024;
// Enough chunks to balance the load of a few dozen threads.
constexpr std::size_t kMaximumChunks = 64;

}  // namespace

RowChunks row_chunks(std::size_t n, std::size_t m, std::size_t partial_values) {
    std::size_t count = std::min(kMaximumChunks, n / kMinimumChunkRows);
    const std::size_t budget = n * std::max<std::size_t>(m, 1) / 16;
    count = std::min(count, budget / std::max<std::size_t>(partial_values, 1));
    RowChunks chunks;
    chunks.count = std::max<std::size_t>(count, 1);
    chunks.rows = (n + chunks.count - 1) / chunks.count;
    // Rounding the chunk size up can leave the last chunks empty.
    if (chunks.rows > 0) chunks.count = (n + chunks.rows - 1) / chunks.rows;
    chunks.count = std::max<std::size_t>(chunks.count, 1);
    return chunks;
}

std::vector<double> feature_major_points(const double* points, std::size_t k, std::size_t m,
                                         std::size_t width) {
    std::vector<double> copy(width * m);
    for (std::size_t c = 0; c < width; ++c) {
        const double* point = points + std::min(c, k - 1) * m;
        for (std::size_t f = 0; f < m; ++f) copy[f * width + c] = point[f];
    }
    return copy;
}
