/*
 * Validates a scipy CSR matrix once and keeps its three arrays, so that views can be made from
 * them later without further checks. The constructor first settles shape, element types and
 * lengths, then uses visit to run check_structure on a view of the matching index type. That order
 * matters: the structure check indexes the arrays by the row count and would read out of bounds if
 * the lengths were wrong.
 */
#include "extension/csr_arrays.h"

#include <cmath>
#include <stdexcept>

namespace {

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// Takes another reference to the same array rather than a converted one. A contiguous layout is
// required because the views index bare pointers one element at a time.
py::array contiguous_vector(const py::object& array, const std::string& name) {
    py::array result = py::reinterpret_borrow<py::array>(array);
    require(result.ndim() == 1 && (result.flags() & py::array::c_style) != 0,
            name + " must be a contiguous 1-dimensional array");
    return result;
}

// Starting at 0 and never decreasing makes the last row start the largest, so comparing that one
// with stored bounds every row. Starts 0, 2, 2, 5 describe rows of 2, 0 and 3 values and need
// stored >= 5. Values beyond the last start are not examined.
template <class Index>
void check_structure(const CsrMatrixView<Index>& view, std::size_t stored,
                     const std::string& name) {
    require(view.row_starts[0] == 0, name + ": indptr must start at 0");
    for (std::size_t r = 0; r < view.rows; ++r) {
        require(view.row_starts[r] <= view.row_starts[r + 1],
                name + ": indptr must be non-decreasing");
    }
    require(static_cast<std::size_t>(view.row_starts[view.rows]) <= stored,
            name + ": indptr points past the stored values");
    const std::size_t used = static_cast<std::size_t>(view.row_starts[view.rows]);
    for (std::size_t p = 0; p < used; ++p) {
        // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
        require(view.indices[p] >= 0 && static_cast<std::size_t>(view.indices[p]) < view.columns,
                name + ": column index out of range");
        require(std::isfinite(view.values[p]), name + " must be finite");
    }
}

}  // namespace

CsrArrays::CsrArrays(const py::object& matrix, const std::string& name) {
    require(py::hasattr(matrix, "format") && matrix.attr("format").cast<std::string>() == "csr",
            name + " must be a CSR matrix");
    const py::tuple shape = matrix.attr("shape");
    require(shape.size() == 2, name + " must be 2-dimensional");
    row_count = shape[0].cast<std::size_t>();
    column_count = shape[1].cast<std::size_t>();
    values = contiguous_vector(matrix.attr("data"), name + ".data");
    indices = contiguous_vector(matrix.attr("indices"), name + ".indices");
    row_starts = contiguous_vector(matrix.attr("indptr"), name + ".indptr");
    require(py::isinstance<py::array_t<double>>(values), name + ".data must be float64");
    // The type of indices decides the width for both index arrays, since a view has a single Index
    // type.
    wide = py::isinstance<py::array_t<std::int64_t>>(indices);
    require(wide || py::isinstance<py::array_t<std::int32_t>>(indices),
            name + ".indices must be int32 or int64");
    require(wide ? py::isinstance<py::array_t<std::int64_t>>(row_starts)
                 : py::isinstance<py::array_t<std::int32_t>>(row_starts),
            name + ".indptr must have the indices' type");
    require(static_cast<std::size_t>(row_starts.shape(0)) == row_count + 1,
            name + ".indptr must have n_rows + 1 entries");
    require(values.shape(0) == indices.shape(0), name + ".data and .indices must have one length");
    const std::size_t stored = static_cast<std::size_t>(values.shape(0));
    visit([&](const auto& view) { check_structure(view, stored, name); });
}
