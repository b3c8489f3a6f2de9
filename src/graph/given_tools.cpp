/*
 * Turns the Python tools on a NodeContext object into engine tool adapters. The returned vector
 * owns every adapter, while `context.tools` only keeps raw pointers to them, so the caller must
 * keep that vector alive for as long as the engine may use the context's tools.
 */
#include "graph/given_tools.hpp"

#include <set>
#include <string>

#include "model/python_tools.hpp"
#include "module/attributes.hpp"
#include "tovaline/core/message_text.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// One adapter per tool `items` lists (None: none), appended to `owned`.
void adopt_each(const py::object& items, std::vector<std::unique_ptr<model::Tool>>& owned) {
    if (items.is_none()) return;
    for (py::handle item : items) owned.push_back(adopt_tool(item));
}

}  // namespace

std::vector<std::unique_ptr<model::Tool>> adopt_python_tools(const py::handle& ctx, graph::NodeContext& context) {
    std::vector<std::unique_ptr<model::Tool>> owned;
    py::object given = optional_attr(ctx, kGivenToolsAttribute);
    py::object added = optional_attr(ctx, kPythonToolsAttribute);
    if (!given && !added) return owned;
    if (given) adopt_each(given, owned);
    // Marks where the given tools end, so only added tools are checked against given names;
    // duplicates inside a single list are not checked.
    const std::size_t given_count = owned.size();
    if (added) adopt_each(added, owned);
    // For example, given [search] and added [search, fetch], the loop throws on "search".
    if (given_count > 0 && owned.size() > given_count) {
        std::set<std::string> names;
        for (std::size_t i = 0; i < given_count; ++i) names.insert(owned[i]->get_name());
        for (std::size_t i = given_count; i < owned.size(); ++i) {
            const std::string name = owned[i]->get_name();
            if (names.count(name) > 0) {
                throw py::value_error("NodeContext: the tool " + core::quote(name) +
                                      " is given both to tools= and in _pytools; a model could not tell them apart");
            }
        }
    }
    // The context's list is only replaced once the check has passed, so a refused name leaves
    // `context.tools` unchanged and the adapters are freed with `owned`.
    context.tools.clear();
    for (const auto& tool : owned) context.tools.push_back(tool.get());
    return owned;
}

}  // namespace tovaline::pybind
