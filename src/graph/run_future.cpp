#include "graph/run_future.hpp"
#include "graph/loop_inbox.hpp"

#include <utility>

#include "module/holders.hpp"
#include "module/imports.hpp"
#include "module/thread_parking.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

using HeldToken = std::shared_ptr<core::CancelToken>;

constexpr const char* kTokenSlot = "_tovaline_run_token";
// None until cancel(), which sets a tuple of the message to cancel the future
// with once its run has ended.
constexpr const char* kCancelSlot = "_tovaline_cancel_message";

// Names made once and kept for the process (the lock is held; nothing here releases it).
PyObject* token_slot_name() {
    static PyObject* const name = PyUnicode_InternFromString(kTokenSlot);
    return name;
}

PyObject* cancel_slot_name() {
    static PyObject* const name = PyUnicode_InternFromString(kCancelSlot);
    return name;
}

PyObject* loop_keyword() {
    static PyObject* const names = Py_BuildValue("(s)", "loop");
    return names;
}

void cancel_token_of(const py::object& future) {
    py::object held = py::getattr(future, token_slot_name(), py::none());
    if (!py::isinstance<py::capsule>(held)) return;  // not made by make_run_future
    if (auto* token = py::capsule(held).get_pointer<HeldToken>()) (*token)->cancel();
}

// Filled on first use, like the imported modules (module/imports.cpp).
constinit GilHeld<py::object> run_future_slot;

const py::object& run_future_type() {
    if (run_future_slot) return *run_future_slot;
    py::object base = asyncio_module().attr("Future");
    py::dict members;
    members["__slots__"] = py::make_tuple(kTokenSlot, kCancelSlot);
    members["__module__"] = "tovaline_engine._tovaline";
    members["__doc__"] = "Future of an awaitable run: cancelling it cancels the run, and the future once the run has ended.";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "_RunFuture", py::make_tuple(base), members);
    type.attr("cancel") = py::cpp_function(
        [base](py::object self, py::object msg) {
            // Done: asyncio's own answer (false), which also silences the
            // report of an exception never retrieved, as cancel() does.
            if (future_done(self)) return call_or_park(base.attr("cancel"), self, msg);
            if (!py::getattr(self, cancel_slot_name()).is_none()) return py::object(py::bool_(true));
            if (PyObject_SetAttr(self.ptr(), cancel_slot_name(), py::make_tuple(msg).ptr()) != 0) {
                throw py::error_already_set();
            }
            cancel_token_of(self);
            return py::object(py::bool_(true));
        },
        py::name("cancel"), py::is_method(type), py::arg("msg") = py::none());
    if (!run_future_slot) run_future_slot = hold_py(std::move(type));
    return *run_future_slot;
}

}  // namespace

bool end_cancelled_run(const py::object& future) {
    if (!py::isinstance(future, run_future_type())) return false;
    const py::object message = py::getattr(future, cancel_slot_name());
    if (message.is_none()) return false;
    const py::object cancel = asyncio_module().attr("Future").attr("cancel");
    call_or_park(cancel, future, message[py::int_(0)]);
    return true;
}

py::object make_run_future(const py::object& loop, std::shared_ptr<core::CancelToken> token) {
    PyObject* args[] = {nullptr, loop.ptr()};
    // The future's initialiser calls the loop's Python code (get_debug).
    PyObject* const type = run_future_type().ptr();
    py::object future = call_python_or_park(
        [&] { return PyObject_Vectorcall(type, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, loop_keyword()); });
    py::capsule held(new HeldToken(std::move(token)), [](void* pointer) { delete static_cast<HeldToken*>(pointer); });
    if (PyObject_SetAttr(future.ptr(), token_slot_name(), held.ptr()) != 0 ||
        PyObject_SetAttr(future.ptr(), cancel_slot_name(), Py_None) != 0) {
        throw py::error_already_set();
    }
    return future;
}

}  // namespace tovaline::pybind
