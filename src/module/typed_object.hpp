#pragma once
// A Python object that a binding takes or hands over as it is, and that its
// signature names by the Python type it holds: a view of a record, a dict made
// from JSON, an asyncio future. A plain py::object is named typing.Any, which
// tells a type checker reading the generated stubs nothing (a misspelt
// attribute of a run's result would pass unseen). Nothing is checked at run
// time: an argument takes any object, as py::object does, and the binding
// that receives it converts it as before.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <utility>

namespace tovaline::pybind {

// `Hint` is a C++ type whose conversion the binding library names as the
// Python type meant: a bound class (graph::RunResult), one of its typing hints
// (py::typing::Dict<py::str, py::object> is dict[str, typing.Any]), or a hint
// below.
template <class Hint>
class Typed : public pybind11::object {
public:
    Typed() = default;
    explicit Typed(pybind11::object object) : pybind11::object(std::move(object)) {}
    Typed(pybind11::handle handle, borrowed_t) : pybind11::object(handle, borrowed_t{}) {}
    Typed(pybind11::handle handle, stolen_t) : pybind11::object(handle, stolen_t{}) {}
    static bool check_(pybind11::handle handle) { return handle.ptr() != nullptr; }
};

namespace hint {

// An asyncio.Future that resolves to a T: what an awaitable run returns.
template <class T>
class Future : public pybind11::object {};

// Any object with get_name(), get_definition() and execute(args): the shape a
// Python tool has, which the package writes down as a protocol.
class PythonTool : public pybind11::object {};

}  // namespace hint
}  // namespace tovaline::pybind

namespace pybind11::detail {

template <class Hint>
struct handle_type_name<tovaline::pybind::Typed<Hint>> {
    static constexpr auto name = make_caster<Hint>::name;
};

template <>
struct handle_type_name<tovaline::pybind::hint::PythonTool> {
    static constexpr auto name = const_name("tovaline_engine.PythonTool");
};

template <class T>
struct handle_type_name<tovaline::pybind::hint::Future<T>> {
    static constexpr auto name = const_name("asyncio.Future[") + make_caster<T>::name + const_name("]");
};

}  // namespace pybind11::detail
