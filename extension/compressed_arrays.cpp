/*
 * Turns three NumPy arrays into a CompressedMatrix of bare pointers without copying an element.
 * The checks run in a fixed order because later ones rely on earlier ones: kind of object, layout,
 * element types, length of offsets, then the entry count read from its last element.
 * check_compressed runs last, on the filled matrix, and a failed check here throws
 * std::invalid_argument.
 */
#include "extension/compressed_arrays.h"

#include <cstdint>
#include <stdexcept>

CompressedMatrix read_compressed(const py::object& offsets_object, const py::object& indices_object,
                                 const py::object& values_object, std::size_t major,
                                 std::size_t minor) {
    // reinterpret_borrow below tests no types itself, so a list or other object has to be stopped
    // here.
    for (const py::object* array : {&offsets_object, &indices_object, &values_object}) {
        if (!py::isinstance<py::array>(*array)) {
            throw std::invalid_argument("the sparse matrix's arrays must be NumPy arrays");
        }
    }
    const auto offsets = py::reinterpret_borrow<py::array>(offsets_object);
    const auto indices = py::reinterpret_borrow<py::array>(indices_object);
    const auto values = py::reinterpret_borrow<py::array>(values_object);
    // The pointers stored below carry no stride, so a slice taken with a step cannot be
    // represented and is refused.
    for (const py::array* array : {&offsets, &indices, &values}) {
        if (array->ndim() != 1 || !(array->flags() & py::array::c_style)) {
            throw std::invalid_argument("the sparse matrix's arrays must be contiguous and 1-D");
        }
    }
    CompressedMatrix A;
    const bool wide = py::isinstance<py::array_t<std::int64_t>>(offsets);
    if (!(wide ? py::isinstance<py::array_t<std::int64_t>>(indices)
               : py::isinstance<py::array_t<std::int32_t>>(offsets) &&
                     py::isinstance<py::array_t<std::int32_t>>(indices))) {
        throw std::invalid_argument("offsets and indices must both be int32 or both int64");
    }
    A.single_precision = py::isinstance<py::array_t<float>>(values);
    if (!A.single_precision && !py::isinstance<py::array_t<double>>(values)) {
        throw std::invalid_argument("the sparse values must be float64 or float32");
    }
    // Must hold before offsets[major] is read further down: 3 slots need 4 offsets, at positions 0
    // to 3.
    if (static_cast<std::size_t>(offsets.shape(0)) != major + 1) {
        throw std::invalid_argument("offsets must hold one more entry than there are slots");
    }
    A.wide_indices = wide;
    A.offsets = offsets.data();
    A.indices = indices.data();
    A.values = values.data();
    A.major = major;
    A.minor = minor;
    // The last offset counts the entries; indices and values must hold them.
    const long long entries = wide ? static_cast<const std::int64_t*>(A.offsets)[major]
                                   : static_cast<const std::int32_t*>(A.offsets)[major];
    // Offsets 0, 2, 5 announce 5 entries, so 4 indices are refused, while 6 pass because spare
    // room at the end does no harm.
    if (entries < 0 || indices.shape(0) < entries || values.shape(0) < entries) {
        throw std::invalid_argument("the sparse matrix holds fewer entries than its offsets say");
    }
    check_compressed(A);
    return A;
}
