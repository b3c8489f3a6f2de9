#include "module/convert.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tovaline/core/stack_room.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

// The stack a conversion must find left to go one level deeper. Each level
// takes a few hundred bytes of whatever stack the caller runs on, so a value
// within the level bound still overflows a thread made with a small stack; the
// margin keeps room for the Python code a level may run (a __str__, a list
// subclass's iterator) and for raising the refusal.
constexpr std::size_t kStackForConversion = core::kStackForNestedRun / 2;

[[noreturn]] void raise_recursion_error(const std::string& problem) {
    PyErr_SetString(PyExc_RecursionError, problem.c_str());
    throw py::error_already_set();
}

// What one conversion may still spend going deeper: levels of lists and dicts
// (past the bound, RecursionError, as for a value that contains itself) and the
// stack it runs on, looked up once for the whole value at its first level. A
// conversion runs under the interpreter lock, whose holder pins a run's fiber
// to its thread, so the stack does not change under it. Python code a level
// runs (a __str__) that converts a value of its own converts it with bounds of its own.
struct Nesting {
    std::size_t levels_left;
    core::StackBounds stack{};
    bool stack_looked_up = false;
};

// One level of lists or dicts: bounds recursion by the levels and the stack
// left and by the interpreter's own limit, so a deep or self-containing value
// raises RecursionError instead of overflowing the C stack.
class LevelGuard {
public:
    LevelGuard(Nesting& nesting, const char* where) : nesting_(nesting) {
        // The frame address, not a local's: a sanitizer may keep locals on a stack
        // of its own. A frame outside the bounds is on a stack nobody named,
        // whose end is unknown.
        if (!nesting.stack_looked_up) {
            nesting.stack = core::running_stack();
            nesting.stack_looked_up = true;
        }
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const core::StackBounds& stack = nesting.stack;
        if (stack.known() && here > stack.low && here <= stack.high && here - stack.low < kStackForConversion) {
            raise_recursion_error("value nested too deep for the stack left" + std::string(where) + " (less than " +
                                  std::to_string(kStackForConversion / 1024) + " KiB left)");
        }
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
        if (nesting.levels_left == 0) {
            Py_LeaveRecursiveCall();
            raise_recursion_error("value nested deeper than " + std::to_string(kMaxJsonDepth) +
                                  " levels while converting to JSON");
        }
        --nesting.levels_left;
    }
    ~LevelGuard() {
        ++nesting_.levels_left;
        Py_LeaveRecursiveCall();
    }
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;

private:
    Nesting& nesting_;
};

// JSON read back into Python has no level bound of its own: only the stack's
// and the interpreter's.
constexpr std::size_t kUnboundedLevels = std::numeric_limits<std::size_t>::max();

json to_json(py::handle obj, Nesting& nesting);

// A value that has no JSON form: what is wrong with it, and where inside the
// converted value it sits (built up as the failure unwinds).
struct Unconvertible {
    std::string type;     // the offending object's type, as Python prints it
    std::string problem;
    std::string path;     // e.g. ["messages"][2]; empty at the top
};

[[noreturn]] void throw_unconvertible(py::handle obj, const char* problem) {
    throw Unconvertible{py::str(py::type::handle_of(obj)).cast<std::string>(), problem, {}};
}

std::string utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();  // lone surrogates: reported as a cast failure, not a codec error
        throw_unconvertible(text, "text that is not valid Unicode (a lone surrogate)");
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
        throw_unconvertible(obj, "an integer too large even for a floating-point number");
    }
    return json(approx);
}

json dict_to_json(py::handle obj, Nesting& nesting) {
    json out = json::object();
    // Sized once; Python code run by a conversion below may still grow the dict.
    out.get_ref<json::object_t&>().reserve(static_cast<std::size_t>(PyDict_GET_SIZE(obj.ptr())));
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
        try {
            out[name] = to_json(value, nesting);
        } catch (Unconvertible& failure) {
            failure.path = "[" + json(name).dump() + "]" + failure.path;
            throw;
        }
    }
    return out;
}

json sequence_to_json(py::handle obj, Nesting& nesting) {
    json out = json::array();
    for (py::handle item : py::iter(obj)) {
        try {
            out.push_back(to_json(item, nesting));
        } catch (Unconvertible& failure) {
            failure.path = "[" + std::to_string(out.size()) + "]" + failure.path;
            throw;
        }
    }
    return out;
}

json to_json(py::handle obj, Nesting& nesting) {
    PyObject* raw = obj.ptr();
    if (raw == Py_None) return json();
    if (Py_IS_TYPE(raw, &PyBool_Type)) return json(raw == Py_True);
    if (PyLong_Check(raw)) return int_to_json(obj);
    if (PyFloat_Check(raw)) return json(PyFloat_AS_DOUBLE(raw));
    if (PyUnicode_Check(raw)) return json(utf8_of(obj));
    if (PyDict_Check(raw)) {
        const LevelGuard level(nesting, " while converting a dict to JSON");
        return dict_to_json(obj, nesting);
    }
    if (PyList_Check(raw) || PyTuple_Check(raw)) {
        const LevelGuard level(nesting, " while converting a list to JSON");
        return sequence_to_json(obj, nesting);
    }
    return json(str_of(obj));
}

// `levels` of lists and dicts at most, below the value itself.
json bounded_to_json(py::handle obj, std::string_view where, std::size_t levels) {
    Nesting nesting{levels};
    try {
        return to_json(obj, nesting);
    } catch (const Unconvertible& failure) {
        // The message starts as pybind11's cast errors do, then says what and where.
        std::string place = std::string(where) + failure.path;
        throw py::cast_error("Unable to cast Python instance of type " + failure.type + " to JSON: " +
                             failure.problem + (place.empty() ? "" : " (at " + place + ")"));
    }
}

}  // namespace

json py_to_json(py::handle obj, std::string_view where) { return bounded_to_json(obj, where, kMaxJsonDepth); }

json channel_values_to_json(py::handle obj, std::string_view where) {
    // The channel map's own level is not counted.
    return bounded_to_json(obj, where, PyDict_Check(obj.ptr()) ? kMaxJsonDepth + 1 : kMaxJsonDepth);
}

namespace {

// The str of an object's key. Most keys recur on every call (channel names,
// the engine's own run information), so the short ones are kept, made once with
// their hash: a dict built from them neither decodes nor hashes its keys again.
// Bounded in count and length, since keys also come from user data; read and
// filled under the interpreter lock, and kept for the process like interned strings.
py::object key_to_py(const std::string& key) {
    constexpr std::size_t kMaxKeptKeys = 1024;
    constexpr std::size_t kMaxKeptKeyLength = 64;
    static auto* const kept = new std::unordered_map<std::string, PyObject*>;
    if (const auto found = kept->find(key); found != kept->end()) {
        return py::reinterpret_borrow<py::object>(found->second);
    }
    py::object name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
    if (!name) throw py::error_already_set();
    if (kept->size() < kMaxKeptKeys && key.size() <= kMaxKeptKeyLength) {
        if (PyObject_Hash(name.ptr()) == -1) throw py::error_already_set();
        kept->emplace(key, name.inc_ref().ptr());
    }
    return name;
}

py::object to_py(const json& value, Nesting& nesting) {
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
            const LevelGuard level(nesting, " while converting JSON to a list");
            py::list out(value.size());
            size_t index = 0;
            for (const auto& element : value) {
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(index++), to_py(element, nesting).release().ptr());
            }
            return out;
        }
        case json::value_t::object: {
            const LevelGuard level(nesting, " while converting JSON to a dict");
            // Sized once for all its members (the interpreter's own dicts grow as they fill).
            auto out = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(static_cast<Py_ssize_t>(value.size())));
            if (!out) throw py::error_already_set();
            for (auto it = value.begin(); it != value.end(); ++it) {
                const py::object name = key_to_py(it.key());
                if (PyDict_SetItem(out.ptr(), name.ptr(), to_py(it.value(), nesting).ptr()) != 0) {
                    throw py::error_already_set();
                }
            }
            return out;
        }
        default:
            return py::none();
    }
}

}  // namespace

py::object json_to_py(const json& value) {
    Nesting nesting{kUnboundedLevels};
    return to_py(value, nesting);
}

}  // namespace tovaline::pybind
