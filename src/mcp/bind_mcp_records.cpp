// MCPClientConfig and the records an MCP client hands back. The records are
// read-only snapshots; a JSON field converts on every read, so what a read
// returns is the caller's to change.
#include <pybind11/stl.h>

#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "mcp/bindings.hpp"
#include "module/record_property.hpp"
#include "module/convert.hpp"
#include "tovaline/mcp/records.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// The largest magnitude of datetime.timedelta's days.
constexpr std::int64_t kMaxTimedeltaDays = 999'999'999;

py::object timeout_to_timedelta(std::chrono::milliseconds timeout) {
    const std::int64_t ms = timeout.count();
    const std::int64_t days = ms / kMsPerDay;
    const std::int64_t rest = ms - days * kMsPerDay;
    if (days > kMaxTimedeltaDays || days < -kMaxTimedeltaDays)
        throw py::value_error("request_timeout is too long for a datetime.timedelta");
    return py::module_::import("datetime").attr("timedelta")(days, rest / 1000, (rest % 1000) * 1000);
}

// A timedelta (sub-milliseconds dropped, toward zero) or a float of seconds;
// anything else, int and None included, is refused.
std::chrono::milliseconds timeout_from_python(const py::handle& value) {
    if (PyDelta_Check(value.ptr())) {
        const std::int64_t days = PyDateTime_DELTA_GET_DAYS(value.ptr());
        const std::int64_t seconds = PyDateTime_DELTA_GET_SECONDS(value.ptr());
        const std::int64_t micros = PyDateTime_DELTA_GET_MICROSECONDS(value.ptr());
        // In milliseconds, not microseconds: the largest timedeltas overflow 64
        // bits as microseconds. Python normalises 0 <= seconds < 86400 and
        // 0 <= micros < 10^6, so this sum is the floor; a negative duration
        // with a sub-millisecond part is rounded toward zero instead.
        std::int64_t ms = days * 86'400'000 + seconds * 1000 + micros / 1000;
        if (ms < 0 && micros % 1000 != 0) ++ms;
        return std::chrono::milliseconds(ms);
    }
    if (PyFloat_Check(value.ptr())) {
        const double ms = std::trunc(PyFloat_AsDouble(value.ptr()) * 1000.0);
        // 2^63 is exactly representable; every double below it converts.
        if (!std::isfinite(ms) || ms >= 9223372036854775808.0 || ms < -9223372036854775808.0)
            throw py::value_error("request_timeout must be a finite number of seconds that fits in milliseconds");
        return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
    throw py::type_error("request_timeout: incompatible value " + py::repr(value).cast<std::string>() +
                         "; expected datetime.timedelta or float");
}

template <class Record>
void json_property(py::class_<Record>& cls, const char* name, json Record::*field) {
    cls.def_property_readonly(name, [field](const Record& record) { return json_to_py(record.*field); });
}

void bind_config(py::module_& mcp) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    py::class_<mcp::MCPClientConfig> config_class(mcp, "MCPClientConfig");
    config_class.def(py::init<>());
    def_record_property(
        config_class, "request_timeout",
        [](const mcp::MCPClientConfig& config) { return timeout_to_timedelta(config.request_timeout); },
        [](mcp::MCPClientConfig& config, const py::object& value) { config.request_timeout = timeout_from_python(value); });
    def_record_property(
        config_class, "headers", [](const mcp::MCPClientConfig& config) { return config.headers; },
        [](mcp::MCPClientConfig& config, http::Headers headers) { config.headers = std::move(headers); },
        "Static HTTP headers as (name, value) pairs. Use this for bearer tokens that do not need per-request "
        "refresh.");
}

void bind_results(py::module_& mcp) {
    py::class_<mcp::InitializeResult> initialize(mcp, "InitializeResult");
    initialize.def_readonly("protocol_version", &mcp::InitializeResult::protocol_version)
        .def_readonly("instructions", &mcp::InitializeResult::instructions);
    json_property(initialize, "capabilities", &mcp::InitializeResult::capabilities);
    json_property(initialize, "server_info", &mcp::InitializeResult::server_info);
    json_property(initialize, "raw", &mcp::InitializeResult::raw);

    py::class_<mcp::ToolDefinition> tool(mcp, "ToolDefinition");
    tool.def_readonly("name", &mcp::ToolDefinition::name)
        .def_readonly("title", &mcp::ToolDefinition::title)
        .def_readonly("description", &mcp::ToolDefinition::description);
    json_property(tool, "icons", &mcp::ToolDefinition::icons);
    json_property(tool, "input_schema", &mcp::ToolDefinition::input_schema);
    json_property(tool, "output_schema", &mcp::ToolDefinition::output_schema);
    json_property(tool, "annotations", &mcp::ToolDefinition::annotations);
    json_property(tool, "execution", &mcp::ToolDefinition::execution);
    json_property(tool, "meta", &mcp::ToolDefinition::meta);
    json_property(tool, "raw", &mcp::ToolDefinition::raw);

    py::class_<mcp::ListToolsPage> page(mcp, "ListToolsPage");
    // Views of the page's own entries, each keeping the page alive; the page
    // never changes, so a view always finds its entry.
    page.def_property_readonly("tools",
                               [](py::object self) {
                                   auto& record = self.cast<mcp::ListToolsPage&>();
                                   py::list tools;
                                   for (auto& definition : record.tools) {
                                       tools.append(py::cast(&definition, py::return_value_policy::reference_internal, self));
                                   }
                                   return tools;
                               })
        .def_readonly("next_cursor", &mcp::ListToolsPage::next_cursor);
    json_property(page, "meta", &mcp::ListToolsPage::meta);
    json_property(page, "raw", &mcp::ListToolsPage::raw);

    py::class_<mcp::CallToolResult> result(mcp, "CallToolResult");
    result.def_readonly("is_error", &mcp::CallToolResult::is_error);
    json_property(result, "content", &mcp::CallToolResult::content);
    json_property(result, "structured_content", &mcp::CallToolResult::structured_content);
    json_property(result, "meta", &mcp::CallToolResult::meta);
    json_property(result, "raw", &mcp::CallToolResult::raw);
}

}  // namespace

void bind_mcp_records(py::module_& mcp) {
    bind_config(mcp);
    bind_results(mcp);
}

}  // namespace tovaline::pybind
