// Test-only extension: drives binding internals from pytest. Never installed.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "module/convert.hpp"
#include "module/engine_calls.hpp"
#include "module/errors.hpp"
#include "module/holders.hpp"
#include "module/thread_parking.hpp"
#include "module/without_gil.hpp"
#include "testing/records_testing.hpp"
#include "tovaline/graph/errors.hpp"
#include "tovaline/store/store.hpp"

namespace py = pybind11;
using namespace tovaline;
using namespace tovaline::pybind;

namespace {

struct NamedCategory : std::error_category {
    std::string label;
    explicit NamedCategory(std::string l) : label(std::move(l)) {}
    const char* name() const noexcept override { return label.c_str(); }
    std::string message(int) const override { return "test category"; }
};

// `inner`: None (no inner failure), a str (std::invalid_argument) or a callable
// whose Python exception becomes the inner failure.
std::exception_ptr capture_inner(const py::object& inner) {
    if (inner.is_none()) return {};
    if (py::isinstance<py::str>(inner)) return std::make_exception_ptr(std::invalid_argument(inner.cast<std::string>()));
    try {
        inner();
    } catch (...) {
        return std::current_exception();
    }
    throw std::invalid_argument("inner callable did not raise");
}

}  // namespace

void bind_llm_testing(py::module_& m);    // llm_testing.cpp
void bind_graph_testing(py::module_& m);  // graph_testing.cpp
void bind_agents_testing(py::module_& m);  // agents_testing.cpp
void bind_context_testing(py::module_& m);  // context_testing.cpp
void bind_program_testing(py::module_& m);  // program_testing.cpp
void bind_artifact_testing(py::module_& m);  // artifact_testing.cpp
void bind_hooks_testing(py::module_& m);  // hooks_testing.cpp
void bind_sqlite_testing(py::module_& m);  // sqlite_testing.cpp
void bind_checkpoint_testing(py::module_& m);  // checkpoint_testing.cpp
void bind_thread_state_testing(py::module_& m);  // thread_state_testing.cpp

PYBIND11_MODULE(_tovaline_testing, m) {
    bind_llm_testing(m);
    bind_agents_testing(m);
    add_records_testing(m);
    bind_graph_testing(m);
    bind_context_testing(m);
    bind_program_testing(m);
    bind_artifact_testing(m);
    bind_hooks_testing(m);
    bind_sqlite_testing(m);
    bind_checkpoint_testing(m);
    bind_thread_state_testing(m);
    m.def("roundtrip", [](py::handle obj) { return json_to_py(py_to_json(obj)); });
    m.def("json_kind", [](py::handle obj) { return std::string(py_to_json(obj).type_name()); });
    m.def("json_text", [](py::handle obj) { return py_to_json(obj).dump(); });
    m.def("unsigned_json", [](unsigned long long value) { return json_to_py(json(value)); });
    m.def("string_json_from_bytes", [](py::bytes raw) { return json_to_py(json(std::string(raw))); });

    m.def("raise_system_error", [](const std::string& category, int code, const std::string& message) {
        static std::vector<std::unique_ptr<NamedCategory>> categories;  // error_code keeps a reference
        categories.push_back(std::make_unique<NamedCategory>(category));
        throw std::system_error(code, *categories.back(), message);
    });
    m.def("raise_std", [](const std::string& kind, const std::string& message) {
        if (kind == "invalid_argument") throw std::invalid_argument(message);
        if (kind == "out_of_range") throw std::out_of_range(message);
        if (kind == "overflow_error") throw std::overflow_error(message);
        if (kind == "logic_error") throw std::logic_error(message);
        throw std::runtime_error(message);
    });
    // chain: [(node_name_bytes, attempts), ...] from the outermost failure inwards.
    m.def("raise_node_failure", [](std::vector<std::pair<py::bytes, int>> chain, py::object inner) {
        std::exception_ptr error = capture_inner(inner);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            error = std::make_exception_ptr(
                graph::NodeExecutionError("node failed", std::string(it->first), it->second, error));
        }
        std::rethrow_exception(error);
    });
    // This module's own record of the tokens to cancel at exit (each module
    // holds one): registered as a run registers its caller's token.
    m.def("cancel_at_exit", [](std::shared_ptr<core::CancelToken> token) { cancel_at_exit(token); });
    m.def("tokens_held_for_exit", &tokens_held_for_exit);
    m.def("exception_from_ptr", [](py::object raiser) { return exception_ptr_to_py(capture_inner(raiser)); });
    m.def("escape_nonprintable", [](py::bytes raw) { return escape_nonprintable(std::string(raw).c_str()); });
    m.def("set_exception_attr", [](py::handle exception, const char* name, const char* fallback, py::handle value) {
        set_exception_attr(exception, name, fallback, value);
    });

    // Drops the last owner of `obj` on a thread that never ran Python code.
    m.def("drop_holder_on_foreign_thread", [](py::object obj) {
        auto holder = hold_py(std::move(obj));
        py::gil_scoped_release release;
        std::thread([held = std::move(holder)]() mutable { held.reset(); }).join();
    });
    // Drops it on this thread, which holds the lock already (the guard nests).
    m.def("drop_holder_here", [](py::object obj) { hold_py(std::move(obj)).reset(); });

    // Ends the calling thread the way the exiting interpreter does (a forced
    // unwind), from inside call_python_or_park ("park") or from inside
    // call_without_gil called there ("without_gil"): either way the thread parks,
    // without the lock, before the unwind reaches pybind11's frames.
    m.def("end_thread_inside", [](const std::string& helper) {
        if (helper == "park") {
            call_python_or_park([]() -> PyObject* {
                PyEval_SaveThread();
                pthread_exit(nullptr);
            });
        } else if (helper == "without_gil") {
            call_python_or_park([]() -> PyObject* {
                call_without_gil([]() -> int { pthread_exit(nullptr); });
                return nullptr;
            });
        }
        throw std::invalid_argument("no helper " + helper);
    });

    // Uses a store the way engine threads do: from a thread that never ran Python
    // code, while the caller waits without the lock. Returns (get after put,
    // search, list_namespaces, get after delete_item) or raises what the store raised.
    m.def("store_roundtrip_on_foreign_thread", [](std::shared_ptr<store::Store> store, std::vector<std::string> ns,
                                                  std::string key, py::handle value) {
        using Found = std::tuple<std::optional<store::StoreItem>, std::vector<store::StoreItem>,
                                 std::vector<std::vector<std::string>>, std::optional<store::StoreItem>>;
        const json written = py_to_json(value);
        Found found;
        std::exception_ptr failure;
        {
            py::gil_scoped_release release;
            std::thread([&] {
                try {
                    store->put(ns, key, written);
                    std::get<0>(found) = store->get(ns, key);
                    std::get<1>(found) = store->search(ns, 10);
                    std::get<2>(found) = store->list_namespaces({});
                    store->delete_item(ns, key);
                    std::get<3>(found) = store->get(ns, key);
                } catch (...) {
                    failure = std::current_exception();
                }
            }).join();
        }
        if (failure) std::rethrow_exception(failure);
        return found;
    });
}
