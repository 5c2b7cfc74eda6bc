#include "core/transpose.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace {

constexpr std::ptrdiff_t kItem = static_cast<std::ptrdiff_t>(sizeof(double));

// Rows per tile of the C-order transpose: a tile's destination in every
// column is one 64-byte line, and the tile's rows (m doubles each) are read
// once, so every cache line of the source and of the destination is touched
// exactly once.
constexpr std::size_t kTileRows = 8;

bool aligned_to_double(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer) % alignof(double) == 0;
}

// Rows laid out contiguously, each one a run of m doubles (C order, or a row
// slice of it): tiles of kTileRows rows, written column by column.
void gather_contiguous_rows(const double* first_row, std::size_t row_step, std::size_t m,
                            std::size_t rows, double* out, std::size_t ld) {
    std::size_t r = 0;
    for (; r + kTileRows <= rows; r += kTileRows) {
        const double* tile = first_row + r * row_step;
        for (std::size_t j = 0; j < m; ++j) {
            double* destination = out + r + j * ld;
            for (std::size_t t = 0; t < kTileRows; ++t) destination[t] = tile[t * row_step + j];
        }
    }
    for (; r < rows; ++r) {
        const double* row = first_row + r * row_step;
        for (std::size_t j = 0; j < m; ++j) out[r + j * ld] = row[j];
    }
}

// Columns laid out contiguously (Fortran order, or a column slice of it): one
// block copy per feature.
void gather_contiguous_columns(const double* first_column, std::size_t column_step, std::size_t m,
                               std::size_t rows, double* out, std::size_t ld) {
    for (std::size_t j = 0; j < m; ++j) {
        std::memcpy(out + j * ld, first_column + j * column_step, rows * sizeof(double));
    }
}

}  // namespace

bool rows_are_contiguous(const StridedMatrix& X) {
    return aligned_to_double(X.data) && X.column_stride == kItem && X.row_stride % kItem == 0;
}

void gather_rows(const StridedMatrix& X, std::size_t begin, std::size_t end, double* out,
                 std::size_t ld) {
    if (end <= begin || X.m == 0) return;
    const std::size_t rows = end - begin;
    const char* first = X.data + static_cast<std::ptrdiff_t>(begin) * X.row_stride;
    const bool aligned =
        aligned_to_double(first) && X.row_stride % kItem == 0 && X.column_stride % kItem == 0;
    const double* start = reinterpret_cast<const double*>(first);
    if (aligned && X.column_stride == kItem && X.row_stride >= 0) {
        gather_contiguous_rows(start, static_cast<std::size_t>(X.row_stride / kItem), X.m, rows,
                               out, ld);
        return;
    }
    if (aligned && X.row_stride == kItem && X.column_stride >= 0) {
        gather_contiguous_columns(start, static_cast<std::size_t>(X.column_stride / kItem), X.m,
                                  rows, out, ld);
        return;
    }
    // Any other layout (negative or misaligned strides) element by element.
    for (std::size_t j = 0; j < X.m; ++j) {
        const char* column = first + static_cast<std::ptrdiff_t>(j) * X.column_stride;
        double* destination = out + j * ld;
        for (std::size_t r = 0; r < rows; ++r) {
            std::memcpy(destination + r, column + static_cast<std::ptrdiff_t>(r) * X.row_stride,
                        sizeof(double));
        }
    }
}

void gather_column_major(const StridedMatrix& X, double* out) {
    if (X.n == 0 || X.m == 0) return;
    const std::ptrdiff_t column_bytes = static_cast<std::ptrdiff_t>(X.n) * kItem;
    if (aligned_to_double(X.data) && X.row_stride == kItem && X.column_stride == column_bytes) {
        // Already column-major and contiguous: whole columns copied in parallel.
        const double* source = reinterpret_cast<const double*>(X.data);
        tbb::parallel_for(std::size_t(0), X.m, [&](std::size_t j) {
            std::memcpy(out + j * X.n, source + j * X.n, X.n * sizeof(double));
        });
        return;
    }
    // About 256 KiB of source per task: enough work to pay for a task, small
    // enough that both cores stay busy on mid-sized inputs.
    const std::size_t grain =
        std::max<std::size_t>(kTileRows, (32768 / X.m) / kTileRows * kTileRows);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, X.n, grain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          gather_rows(X, range.begin(), range.end(), out + range.begin(), X.n);
                      });
}
