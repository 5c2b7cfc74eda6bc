#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Pickling (protocol 2 and later) and copy.deepcopy through the estimator's
// saved state: __getstate__ returns save_state as bytes; __setstate__ builds
// a blank estimator with make_blank and lets load_state replace its
// configuration and model, so a damaged state raises ValueError and leaves
// no object behind.
template <class Class, class... Options, class MakeBlank>
void def_pickling(py::class_<Class, Options...>& cls, MakeBlank make_blank) {
    cls.def(py::pickle([](const Class& self) -> py::object { return py::bytes(save_state(self)); },
                       [make_blank](const py::object& state) {
                           char* data = nullptr;
                           Py_ssize_t size = 0;
                           if (!PyBytes_Check(state.ptr()) ||
                               PyBytes_AsStringAndSize(state.ptr(), &data, &size) != 0) {
                               PyErr_Clear();
                               throw std::invalid_argument("a saved estimator state must be bytes");
                           }
                           auto estimator = make_blank();
                           load_state(*estimator,
                                      std::string_view(data, static_cast<std::size_t>(size)));
                           return estimator;
                       }));
}
