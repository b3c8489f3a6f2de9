// MCPTool and MCPClient. Every call that talks to the server runs without the
// interpreter lock, after its arguments are converted and before its result is;
// each has a cancel token that interpreter exit cancels, so a call in flight
// then ends instead of holding the exit up.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/bindings.hpp"
#include "module/convert.hpp"
#include "module/without_gil.hpp"
#include "tovaline/mcp/client.hpp"
#include "tovaline/mcp/mcp_tool.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

// A tool call's arguments: None is an empty object; anything else as converted.
json tool_arguments(const py::object& arguments) {
    // None maps to json::object(), so the server is sent {} rather than null. Any other value goes
    // through py_to_json with "arguments" as its name.
    return arguments.is_none() ? json::object() : py_to_json(arguments, "arguments");
}

// MCPTool derives from model::Tool and is held by shared_ptr. No constructor is bound, so Python
// cannot create one; instances only arrive through get_tools below.
void bind_mcp_tool(py::module_& mcp) {
    py::class_<mcp::MCPTool, model::Tool, std::shared_ptr<mcp::MCPTool>>(
        mcp, "MCPTool",
        "A tool living on an MCP server. MCPClient.get_tools() produces these; you do not construct them. It is an "
        "asynchronous engine tool that genuinely suspends while the server works. Graph dispatch keeps repeated "
        "calls to one tool name conservative by default; once the host marks a tool that the server can run "
        "concurrently as Reentrant through ToolExecutionPolicyRegistry, HTTP requests and stdio JSON-RPC ids can "
        "overlap when the server supports concurrency.")
        .def("get_name", [](const mcp::MCPTool& tool) { return static_cast<const model::Tool&>(tool).get_name(); })
        .def(
            "get_definition", [](const mcp::MCPTool& tool) { return static_cast<const model::Tool&>(tool).get_definition(); },
            "The ChatTool the model sees: name, description, parameter schema.")
        .def(
            "get_mcp_definition", [](const mcp::MCPTool& tool) { return &tool.get_mcp_definition(); },
            py::return_value_policy::reference_internal,
            "The complete MCP tool definition, including output schema and metadata.")
        .def(
            "execute_result",
            [](mcp::MCPTool& tool, const py::object& arguments) {
                // Converted here, before call_peer_interruptibly releases the lock. The lambda
                // captures args by reference, which is valid because the call returns only after
                // the lambda has finished.
                json args = tool_arguments(arguments);
                // pybind11 converts the returned result record to Python once the lambda returns.
                return call_peer_interruptibly([&](const auto& token) { return tool.execute_result(args, token); });
            },
            py::arg("arguments") = py::none(),
            "Execute directly and preserve structured, non-text, error, and metadata fields.");
}

// MCPClient keeps pybind11's default unique_ptr holder, which each factory's return type matches.
// pybind11 tries the three constructors in order: a single string is a server URL, a string with a
// config uses that config, and a list of strings is argv for stdio.
void bind_client(py::module_& mcp) {
    py::class_<mcp::MCPClient>(
        mcp, "MCPClient",
        "Client for an MCP server.\n\n"
        "    client = MCPClient(\"http://127.0.0.1:8000/mcp\")            # Streamable HTTP\n"
        "    client = MCPClient([\"python\", \"my_server.py\"])            # stdio: starts a subprocess\n"
        "    client.initialize()\n"
        "    ctx = NodeContext(tools=client.get_tools())\n\n"
        "The subprocess is terminated when the last reference to the session is dropped \u2014 which is the "
        "client, or any tool it produced.")
        .def(py::init([](std::string server_url) { return std::make_unique<mcp::MCPClient>(std::move(server_url)); }),
             py::arg("server_url"), "HTTP transport. Tool calls made through this server overlap.")
        .def(py::init([](std::string server_url, const mcp::MCPClientConfig& config) {
                 return std::make_unique<mcp::MCPClient>(std::move(server_url), config);
             }),
             py::arg("server_url"), py::arg("config"))
        .def(py::init([](const std::vector<std::string>& argv) { return std::make_unique<mcp::MCPClient>(argv); }),
             py::arg("argv"),
             "stdio transport: spawn a subprocess and speak JSON-RPC over its pipes. argv[0] is resolved via PATH.\n\n"
             "Requests are correlated by JSON-RPC id, so calls overlap when the subprocess handles requests "
             "concurrently.")
        .def(
            "initialize",
            [](mcp::MCPClient& client, const std::string& client_name) {
                return call_peer_interruptibly(
                    [&](const auto& token) { return client.initialize(client_name, token); });
            },
            py::arg("client_name") = "tovaline",
            "Perform the MCP handshake once. Repeated calls are idempotent; protocol and transport failures raise.")
        .def("is_initialized", &mcp::MCPClient::is_initialized)
        .def("get_initialize_result", &mcp::MCPClient::get_initialize_result,
             "Return negotiated protocol, capabilities, server info, and instructions.")
        .def(
            "list_tools",
            [](mcp::MCPClient& client, std::optional<std::string> cursor) {
                // pybind11/stl.h turns a Python None into std::nullopt and a string into an
                // engaged optional. The lambda captures the cursor by reference for the length of
                // the call.
                return call_peer_interruptibly([&](const auto& token) { return client.list_tools(cursor, token); });
            },
            py::arg("cursor") = py::none(), "Fetch one tools/list page using an opaque cursor.")
        .def(
            "get_tool_definitions",
            [](mcp::MCPClient& client) {
                // All pages are fetched under one cancel token, so a single cancellation covers
                // the whole walk.
                return call_peer_interruptibly(
                    [&](const auto& token) { return client.get_tool_definitions(token); });
            },
            "Fetch every tools/list page and preserve complete MCP metadata.")
        .def(
            "get_tools",
            [](mcp::MCPClient& client) {
                // The client hands back owning model::Tool pointers. The Python list is built
                // outside the lambda, after the lock is retaken.
                std::vector<std::unique_ptr<model::Tool>> tools =
                    call_peer_interruptibly([&](const auto& token) { return client.get_tools(token); });
                py::list out;
                for (auto& tool : tools) {
                    // Only MCPTool entries are exposed. Any other tool stays in the vector and is
                    // destroyed when the lambda returns.
                    if (dynamic_cast<mcp::MCPTool*>(tool.get()) == nullptr) continue;
                    // Ownership moves from the unique_ptr into a shared_ptr matching MCPTool's
                    // holder type, so Python and any NodeContext given the tool share it. The
                    // dynamic_cast above ensures the static_cast's target type.
                    std::shared_ptr<mcp::MCPTool> shared(static_cast<mcp::MCPTool*>(tool.release()));
                    out.append(py::cast(std::move(shared)));
                }
                // The list is empty when the server reports no tools or none of them is an
                // MCPTool.
                return out;
            },
            "Discover the server's tools. Pass the result straight to NodeContext(tools=[...]) \u2014 mixing them with "
            "your own Python tools is fine. Graph dispatch serializes one named tool by default; use "
            "ToolExecutionPolicyRegistry only when the server supports concurrent calls.")
        .def(
            "call_tool",
            [](mcp::MCPClient& client, const std::string& name, const py::object& arguments) {
                // call_tool gives raw json, which json_to_py turns into Python objects after the
                // peer call. call_tool_result below returns the record instead and leaves
                // conversion to pybind11.
                json args = tool_arguments(arguments);
                return json_to_py(
                    call_peer_interruptibly([&](const auto& token) { return client.call_tool(name, args, token); }));
            },
            py::arg("name"), py::arg("arguments") = py::none(),
            "Call a tool by name, outside any graph. Returns the server's raw response \u2014 the MCP content "
            "envelope, {\"content\": [{\"type\": \"text\", \"text\": ...}]}.")
        .def(
            "call_tool_result",
            [](mcp::MCPClient& client, const std::string& name, const py::object& arguments) {
                // Arguments are converted the same way as in call_tool, so None means an empty
                // object.
                json args = tool_arguments(arguments);
                return call_peer_interruptibly(
                    [&](const auto& token) { return client.call_tool_result(name, args, token); });
            },
            py::arg("name"), py::arg("arguments") = py::none(),
            "Call a tool and preserve all MCP result fields. Tool-level isError remains data; JSON-RPC failures "
            "raise MCPError.");
}

}  // namespace

// MCPTool is registered before MCPClient. model::Tool must already be registered as MCPTool's
// base, or pybind11 raises when the module loads.
void bind_mcp_client(py::module_& mcp) {
    bind_mcp_tool(mcp);
    bind_client(mcp);
}

}  // namespace tovaline::pybind
