#include "module/text_arg.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

Py_ssize_t first_surrogate(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GetLength(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text, i);
        if (c >= 0xD800 && c <= 0xDFFF) return i;
    }
    return 0;
}

}  // namespace

bool load_text(PyObject* obj, TextArg& text) {
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size)) {
            text.bytes.assign(utf8, static_cast<std::size_t>(size));
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        text.lone_surrogate_at = first_surrogate(obj);
        return true;
    }
    if (PyBytes_Check(obj)) {
        text.bytes.assign(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
        return true;
    }
    if (PyByteArray_Check(obj)) {
        text.bytes.assign(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
        return true;
    }
    return false;
}

std::string TextArg::take(std::string_view field) && {
    if (lone_surrogate_at >= 0) {
        throw py::type_error(std::string(field) + ": text is not valid UTF-8 (lone surrogate at index " +
                             std::to_string(lone_surrogate_at) + ")");
    }
    return std::move(bytes);
}

}  // namespace tovaline::pybind

namespace pybind11::detail {

bool type_caster<tovaline::pybind::TextArg>::load(handle src, bool) {
    return src.ptr() != nullptr && tovaline::pybind::load_text(src.ptr(), value);
}

}  // namespace pybind11::detail
