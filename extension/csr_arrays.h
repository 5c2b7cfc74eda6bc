#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "svm/sparse_samples.h"

namespace py = pybind11;

// A scipy.sparse CSR matrix's arrays, held (and so kept alive) while native
// code reads them in place without the interpreter lock. Values must be
// float64 and the index arrays int32 or int64, all contiguous, as scipy
// keeps them; anything else is refused with std::invalid_argument rather than
// copied, so a caller never pays an unseen copy of X. The structure is
// checked once here (row pointers non-decreasing within the arrays, column
// indices within the shape), so native loops may trust it.
class CsrArrays {
public:
    CsrArrays(const py::object& matrix, const std::string& name);

    std::size_t rows() const { return row_count; }
    std::size_t columns() const { return column_count; }

    // Calls visit(CsrMatrixView<Index>) with the matrix's own index type.
    template <class Visitor>
    void visit(const Visitor& visitor) const {
        if (wide) {
            visitor(view<std::int64_t>());
        } else {
            visitor(view<std::int32_t>());
        }
    }

private:
    template <class Index>
    CsrMatrixView<Index> view() const {
        CsrMatrixView<Index> result;
        result.values = static_cast<const double*>(values.data());
        result.indices = static_cast<const Index*>(indices.data());
        result.row_starts = static_cast<const Index*>(row_starts.data());
        result.rows = row_count;
        result.columns = column_count;
        return result;
    }

    py::array values;
    py::array indices;
    py::array row_starts;
    std::size_t row_count = 0;
    std::size_t column_count = 0;
    bool wide = false;
};
