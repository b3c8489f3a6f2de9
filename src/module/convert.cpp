#include "module/convert.hpp"

#include <string>

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

// Bounds recursion by the interpreter's own limit, so a self-containing value
// raises RecursionError instead of overflowing the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

[[noreturn]] void throw_cast_error(py::handle obj, const char* cpp_type) {
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(obj)).cast<std::string>() + " to C++ type '" +
                         cpp_type + "'");
}

std::string utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();  // lone surrogates: report as a cast failure, not a codec error
        throw_cast_error(text, "std::string");
    }
    return std::string(data, static_cast<size_t>(size));
}

std::string str_of(py::handle obj) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(obj.ptr()));
    if (!text) throw py::error_already_set();
    return utf8_of(text);
}

json int_to_json(py::handle obj) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow == 0) {
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        return json(value);
    }
    const double approx = PyLong_AsDouble(obj.ptr());
    if (approx == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw_cast_error(obj, "double");
    }
    return json(approx);
}

json dict_to_json(py::handle obj) {
    json out = json::object();
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next reads the dict's own storage (a subclass's items() is not
    // consulted). Both entries are held while str(key) and the value's conversion
    // run, so Python code that mutates the dict meanwhile cannot free them.
    while (PyDict_Next(obj.ptr(), &pos, &raw_key, &raw_value)) {
        py::object key = py::reinterpret_borrow<py::object>(raw_key);
        py::object value = py::reinterpret_borrow<py::object>(raw_value);
        std::string name = PyUnicode_CheckExact(raw_key) ? utf8_of(key) : str_of(key);
        out[std::move(name)] = py_to_json(value);
    }
    return out;
}

json sequence_to_json(py::handle obj) {
    json out = json::array();
    for (py::handle item : py::iter(obj)) out.push_back(py_to_json(item));
    return out;
}

}  // namespace

json py_to_json(py::handle obj) {
    PyObject* raw = obj.ptr();
    if (raw == Py_None) return json();
    if (Py_IS_TYPE(raw, &PyBool_Type)) return json(raw == Py_True);
    if (PyLong_Check(raw)) return int_to_json(obj);
    if (PyFloat_Check(raw)) return json(PyFloat_AS_DOUBLE(raw));
    if (PyUnicode_Check(raw)) return json(utf8_of(obj));
    if (PyDict_Check(raw)) {
        RecursionGuard guard(" while converting a dict to JSON");
        return dict_to_json(obj);
    }
    if (PyList_Check(raw) || PyTuple_Check(raw)) {
        RecursionGuard guard(" while converting a list to JSON");
        return sequence_to_json(obj);
    }
    return json(str_of(obj));
}

py::object json_to_py(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return py::none();
        case json::value_t::boolean:
            return py::bool_(value.get<bool>());
        case json::value_t::number_integer:
            return py::reinterpret_steal<py::object>(PyLong_FromLongLong(value.get<long long>()));
        case json::value_t::number_unsigned:
            // Unsigned values above the int64 range stay exact instead of wrapping negative.
            return py::reinterpret_steal<py::object>(
                PyLong_FromUnsignedLongLong(value.get<unsigned long long>()));
        case json::value_t::number_float:
            return py::float_(value.get<double>());
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
            if (decoded == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(decoded);
        }
        case json::value_t::array: {
            RecursionGuard guard(" while converting JSON to a list");
            py::list out(value.size());
            size_t index = 0;
            for (const auto& element : value) {
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(index++), json_to_py(element).release().ptr());
            }
            return out;
        }
        case json::value_t::object: {
            RecursionGuard guard(" while converting JSON to a dict");
            py::dict out;
            for (auto it = value.begin(); it != value.end(); ++it) {
                py::object name = py::reinterpret_steal<py::object>(
                    PyUnicode_DecodeUTF8(it.key().data(), static_cast<Py_ssize_t>(it.key().size()), nullptr));
                if (!name) throw py::error_already_set();
                if (PyDict_SetItem(out.ptr(), name.ptr(), json_to_py(it.value()).ptr()) != 0) {
                    throw py::error_already_set();
                }
            }
            return out;
        }
        default:
            return py::none();
    }
}

}  // namespace tovaline::pybind
