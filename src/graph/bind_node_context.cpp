// NodeContext: what a compiled graph hands to every node it builds.
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "graph/bind_records.hpp"
#include "module/maybe_shared.hpp"
#include "module/record_properties.hpp"
#include "graph/given_tools.hpp"
#include "module/record_property.hpp"
#include "module/holders.hpp"
#include "module/list_views.hpp"
#include "module/typed_object.hpp"
#include "tovaline/graph/node_context.hpp"
#include "tovaline/model/provider.hpp"
#include "tovaline/model/tool.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::NodeContext;
using Class = py::class_<NodeContext, std::unique_ptr<NodeContext>>;

namespace {

py::dict own_attributes(const py::object& self) { return self.attr("__dict__"); }

[[noreturn]] void throw_no_python_tools(const py::object& self) {
    throw py::attribute_error("'" + py::type::of(self).attr("__name__").cast<std::string>() +
                              "' object has no attribute '" + kPythonToolsAttribute + "'");
}

// `_pytools` lives among the object's own attributes, as any attribute a
// caller assigns: absent until assigned (hasattr is False, and compile sees
// no list), deleted as one, and free for a subclass to define its own way.
// It is a property only so that its type is written in the stubs, where a
// type checker would otherwise refuse the documented `ctx._pytools = [...]`.
// Each call takes the record as well (LiveRef), so that an object made
// without __init__ is refused as everywhere else.
void def_python_tools(Class& context) {
    using Tools = Typed<py::typing::Optional<py::typing::Iterable<py::typing::Union<hint::PythonTool, model::Tool>>>>;
    py::cpp_function get(
        [](const LiveRef<NodeContext>& self) {
            const py::dict attributes = own_attributes(self.object);
            if (!attributes.contains(kPythonToolsAttribute)) throw_no_python_tools(self.object);
            return Tools(attributes[kPythonToolsAttribute]);
        },
        py::is_method(context));
    py::cpp_function set(
        [](const LiveRef<NodeContext>& self, const Tools& tools) {
            own_attributes(self.object)[kPythonToolsAttribute] = tools;
        },
        py::is_method(context));
    py::cpp_function remove(
        [](const LiveRef<NodeContext>& self) {
            const py::dict attributes = own_attributes(self.object);
            if (!attributes.contains(kPythonToolsAttribute)) throw_no_python_tools(self.object);
            if (PyDict_DelItemString(attributes.ptr(), kPythonToolsAttribute) != 0) throw py::error_already_set();
        },
        py::is_method(context));
    const py::object property = py::module_::import("builtins").attr("property");
    context.attr(kPythonToolsAttribute) =
        property(get, set, remove,
                 "Python tools for GraphEngine.compile to attach after those given to the constructor: objects "
                 "with get_name(), get_definition() and execute(args), or engine tools (docs/agents.md).");
}

}  // namespace

void bind_node_context(py::module_& m) {
    // Instances take attributes: `_pyprovider` keeps a provider set through the
    // property alive; the tools given to the constructor and those a caller
    // assigns to `_pytools` are the tools GraphEngine.compile attaches.
    // The record's provider also keeps its Python object alive (holders.hpp), so a
    // graph compiled from the context keeps it however the context changes.
    Class context(m, "NodeContext",
                  "Dependency-injection container for graph nodes: provider, tools, model, system instructions, "
                  "plus an extra_config dict for node-type-specific settings.",
                  py::dynamic_attr());

    // Written as pybind11's own constructor shape (value_and_holder first) rather
    // than py::init, because the new object itself must receive its tools: the
    // engine's record holds only non-owning tool pointers, so the tools travel
    // on the Python object until GraphEngine.compile gives them an owner.
    context.def(
        "__init__",
        [](py::detail::value_and_holder& v_h, MaybeShared<model::Provider> provider,
           const std::vector<std::shared_ptr<model::Tool>>& tools, std::string model, std::string instructions,
           const py::object& extra_config) {
            NodeContext record;
            record.provider = share_with_python(std::move(provider.handle));
            record.model = std::move(model);
            record.instructions = std::move(instructions);
            record.extra_config = py_to_json(extra_config, "NodeContext.extra_config");
            py::detail::initimpl::construct<Class>(v_h, std::move(record), false);
            if (tools.empty()) return;
            py::list held;
            for (const auto& tool : tools) held.append(py::cast(tool));  // the very objects given
            py::handle(reinterpret_cast<PyObject*>(v_h.inst)).attr(kGivenToolsAttribute) = held;
        },
        py::detail::is_new_style_constructor(), py::keep_alive<1, 2>(), py::arg("provider") = py::none(),
        py::arg("tools") = py::list(), py::arg("model") = "", py::arg("instructions") = "",
        py::arg("extra_config") = py::dict());

    def_record_property(
        context, "provider",
        [](const NodeContext& self) { return self.provider; },
        [](const py::object& self, const py::object& value) {
            // Converted first, so a refused value changes nothing.
            auto provider = share_with_python<model::Provider>(value);
            self.attr("_pyprovider") = value;
            self.cast<NodeContext&>().provider = std::move(provider);
        });
    def_text_property(context, "model", &NodeContext::model);
    def_text_property(context, "instructions", &NodeContext::instructions);
    def_json_property(context, "extra_config", &NodeContext::extra_config);
    def_python_tools(context);
}

}  // namespace tovaline::pybind
