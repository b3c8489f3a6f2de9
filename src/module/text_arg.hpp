#pragma once
// A text argument of a record constructor or property: a str (kept as UTF-8),
// bytes or a bytearray (kept byte for byte), under the signature text "str".
// A str without a UTF-8 form (it holds a lone surrogate) still matches, so the
// binding that knows the field can say what is wrong with it, instead of the
// call failing overload resolution with a list of signatures. Any other type
// fails overload resolution as it always did.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace tovaline::pybind {

struct TextArg {
    std::string bytes;
    Py_ssize_t lone_surrogate_at = -1;  // index of the first lone surrogate, or -1

    // The text, or TypeError "<field>: text is not valid UTF-8 (lone surrogate at index N)".
    // The field's name is a view: a record built from Python names one for each
    // text it takes, and only the error needs it as a string.
    std::string take(std::string_view field) &&;
};

// Reads `src` into `text` as the caster below does; false for an object of
// another type. A Python error other than the lone surrogate propagates.
bool load_text(PyObject* src, TextArg& text);

// How errors name a property of a bound class: "ChatMessage.content".
inline std::string field_name(const pybind11::handle& cls, const char* name) {
    return pybind11::str(cls.attr("__name__")).cast<std::string>() + "." + name;
}

}  // namespace tovaline::pybind

namespace pybind11::detail {

template <>
struct type_caster<tovaline::pybind::TextArg> {
    PYBIND11_TYPE_CASTER(tovaline::pybind::TextArg, const_name("str"));

    bool load(handle src, bool /*convert*/);
};

}  // namespace pybind11::detail
