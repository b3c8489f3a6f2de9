// The node factory registry and Python graph nodes: a Python factory registered
// under a node type builds Python node objects, which the engine runs through
// PyGraphNodeOwner on its own threads.
#include <pybind11/stl.h>

#include <optional>

#include "graph/bind_engine.hpp"
#include "graph/call_views.hpp"
#include "module/attributes.hpp"
#include "module/python_lock.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/explained_errors.hpp"
#include "module/caller_interrupts.hpp"
#include "module/holders.hpp"
#include "module/imports.hpp"
#include "graph/write_lists.hpp"
#include "module/overrides.hpp"
#include "module/python_registry.hpp"
#include "module/record_types.hpp"
#include "module/thread_parking.hpp"
#include "tovaline/graph/errors.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/node_factory.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::ChannelWrite;
using graph::Command;
using graph::NodeResult;
using graph::Send;

namespace {

constexpr PythonRegistry PYTHON_FACTORIES{"_python_factories", "_register_python_factory_internal", "node type",
                                          "factory", "NodeFactory", "register_type"};

std::string type_text(py::handle obj) { return py::str(py::type::handle_of(obj)).cast<std::string>(); }

constexpr const char* WHAT_RUN_RETURNS =
    "run(input) must return a ChannelWrite(channel, value), a list of them, a NodeResult, a Command, a Send or None";

// The TypeError for a result of the wrong shape, caused by an account naming the
// node and what it returned. A dict ({channel: value}, as other graph libraries
// take it) is iterated over its keys, so its error speaks of a str: the cause
// says what to write instead.
[[noreturn]] void throw_result_error(const std::string& message, const std::string& node, py::handle returned) {
    std::string explanation = "node " + core::quote(node) + " returned " + a_type_name_of(returned) + "; ";
    if (PyDict_Check(returned.ptr()))
        explanation += "a node does not return a dict of channel values: return [ChannelWrite(channel, value) for "
                       "channel, value in updates.items()] instead. ";
    throw ExplainedError<py::type_error>(message, explanation + WHAT_RUN_RETURNS);
}

NodeResult to_node_result(const py::object& r, const std::string& node) {
    NodeResult result;
    if (r.is_none()) return result;
    // The commonest return first; a record only this call holds is moved, not copied.
    if (is_record<ChannelWrite>(r)) {
        result.writes.push_back(take_record<ChannelWrite>(r, "run(input)"));
        return result;
    }
    if (is_record<NodeResult>(r)) return take_record<NodeResult>(r, "run(input)");
    if (is_record<Command>(r)) {
        result.command = record_of<Command>(r);
        return result;
    }
    if (is_record<Send>(r)) {
        result.sends.push_back(record_of<Send>(r));
        return result;
    }
    py::object iterable = r;
    if (!PySequence_Check(r.ptr())) {
        PyObject* it = PyObject_GetIter(r.ptr());
        if (it == nullptr) {
            PyErr_Clear();
            throw_result_error(
                "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; got " +
                    type_text(r),
                node, r);
        }
        iterable = py::reinterpret_steal<py::object>(it);
    }
    for (py::handle item : iterable) {
        if (is_record<ChannelWrite>(item)) {
            result.writes.push_back(record_of<ChannelWrite>(item));
        } else if (is_record<Send>(item)) {
            result.sends.push_back(record_of<Send>(item));
        } else if (is_record<Command>(item)) {
            if (result.command) throw py::type_error("run(input) returned multiple Command instances; only one is allowed per node.");
            result.command = record_of<Command>(item);
        } else {
            throw_result_error("run(input) result list must contain ChannelWrite / Send / Command instances; got " +
                                   type_text(item),
                               node, r);
        }
    }
    return result;
}

// The engine interrupt for a raised tovaline_engine.NodeInterrupt; empty for any other error.
std::optional<graph::NodeInterrupt> as_node_interrupt(py::error_already_set& error) {
    py::object interrupt_class;
    try {
        interrupt_class = tovaline_package().attr("NodeInterrupt");
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
    if (!error.matches(interrupt_class)) return std::nullopt;
    py::object raised = error.value();
    // Both attributes are optional; an error while reading one (a property that
    // raises) replaces the interrupt.
    const py::object reason_attr = optional_attr(raised, "reason");
    std::string reason = reason_attr ? py::str(reason_attr).cast<std::string>() : std::string();
    json value;
    if (const py::object v = optional_attr(raised, "value"); v && !v.is_none()) value = py_to_json(v);
    return graph::NodeInterrupt(std::move(reason), std::move(value));
}

// A Python object with run(input) and get_name(), standing as an engine node.
// `name` is the graph's name for the node, which its errors give. Its call
// ends on the calling thread: the engine runs it in place.
class PyGraphNodeOwner final : public graph::InPlaceNode {
public:
    PyGraphNodeOwner(py::object node, std::string name)  // needs the interpreter lock
        : name_(std::move(name)), node_(hold_py(std::move(node))), spare_input_(hold_gil(SpareInputView{})) {}

    NodeResult run_in_place(graph::NodeInput input) override {
        std::optional<graph::NodeInterrupt> interrupt;
        NodeResult result;
        {
            PythonLock gil;
            NodeInputCall call(*spare_input_, input);
            try {
                // Looked up on the first call, then kept: the node serves every call of
                // every run of its engine. Only read and written under the lock.
                if (!run_) run_ = hold_py(node_->attr("run"));
                // A node still running when the interpreter exits would be ended
                // by it inside this call: its thread parks there instead.
                result = to_node_result(call_or_park(*run_, call.view()), name_);
            } catch (py::error_already_set& error) {
                interrupt = as_node_interrupt(error);
                if (!interrupt) rethrow_python_failure(error);
            }
        }
        // Thrown without the interpreter lock, as the engine expects of every node.
        if (interrupt) throw std::move(*interrupt);
        return result;
    }

    std::string get_name() override {
        PythonLock gil;
        return node_->attr("get_name")().cast<std::string>();
    }

private:
    std::string name_;
    GilHeld<py::object> run_;
    GilHeld<py::object> node_;
    GilHeld<SpareInputView> spare_input_;  // read and written under the lock
};

// Registered with the engine for each Python node type; finds the factory by
// name in _python_factories (python_registry.hpp) on every call, so replacing the entry takes effect.
struct PythonNodeFactoryBridge {
    std::string type;

    std::unique_ptr<graph::GraphNode> operator()(const std::string& name, const json& config,
                                                 const graph::NodeContext& context) const {
        PythonLock gil;
        py::function factory = PYTHON_FACTORIES.lookup(type);
        py::object node = factory(name, json_to_py(config), py::cast(graph::NodeContext(context)));
        return std::make_unique<PyGraphNodeOwner>(std::move(node), name);
    }
};

}  // namespace

void bind_node_factory(py::module_& m) {
    PYTHON_FACTORIES.bind(
        m, "type",
        [](const std::string& type) { graph::NodeFactory::instance().register_type(type, PythonNodeFactoryBridge{type}); },
        "Internal: wires the C++ NodeFactory entry for `type` to the Python callable in `_python_factories[type]`. "
        "Called by NodeFactory.register_type after the dict slot is populated.");

    py::class_<graph::NodeFactory, std::unique_ptr<graph::NodeFactory, py::nodelete>>(
        m, "NodeFactory",
        "Registry of node-type factories that GraphEngine.compile() uses to instantiate nodes by their JSON \"type\". "
        "Built-in types: \"llm_call\", \"tool_dispatch\", \"intent_classifier\", \"subgraph\". Register custom Python "
        "node types via NodeFactory.register_type().")
        .def_static(
            "register_type",
            [module = py::module_(m)](const std::string& type, const py::function& factory) {
                PYTHON_FACTORIES.add(module, type, factory);
            },
            py::arg("type"), py::arg("factory"),
            "Register a Python callable as the factory for a node type. The callable is invoked as "
            "`factory(name, config_dict, ctx)` during GraphEngine.compile() and must return a tovaline.GraphNode "
            "subclass instance.")
        .def_static(
            "instance", []() { return &graph::NodeFactory::instance(); }, py::return_value_policy::reference,
            "Return the singleton NodeFactory instance. Provided for API parity with the C++ side; equivalent to using "
            "the static `register_type` directly.");
}

}  // namespace tovaline::pybind
