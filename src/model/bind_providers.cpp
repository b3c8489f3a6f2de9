// The Python class Provider: the base of Python providers (through PyProvider)
// and of the built-in ones, and the four ways Python calls a provider.
#include "model/chat_lists.hpp"

#include <pybind11/functional.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "model/bindings.hpp"
#include "model/provider_taking_messages.hpp"
#include "model/provider_trampoline.hpp"
#include "module/convert.hpp"
#include "module/without_gil.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

constexpr const char* kProviderDoc =
    "Abstract LLM provider. Subclass and override `complete(params: CompletionParams) -> ChatCompletion` and "
    "`get_name() -> str` to plug your own model client library (the openai or anthropic SDKs, litellm, a local "
    "inference server's client) into Tovaline graphs. Construct a concrete subclass directly, e.g. "
    "tovaline_engine.llm.OpenAIProvider, when you want Tovaline's built-in async HTTP path instead.";

// An item of the convenience form's lists: a dict as it is, anything else through dict().
py::dict as_dict(py::handle item) {
    if (py::isinstance<py::dict>(item)) return py::reinterpret_borrow<py::dict>(item);
    return py::dict(py::reinterpret_borrow<py::object>(item));
}

void set_text(std::string& field, const py::dict& from, const char* key) {
    if (from.contains(key)) field = from[key].cast<std::string>();
}

model::ChatMessage message_from(py::handle item) {
    if (py::isinstance<model::ChatMessage>(item)) return live_record<model::ChatMessage>(item);
    const py::dict fields = as_dict(item);
    model::ChatMessage message;
    set_text(message.role, fields, "role");
    set_text(message.content, fields, "content");
    set_text(message.tool_call_id, fields, "tool_call_id");
    set_text(message.tool_name, fields, "tool_name");
    return message;
}

model::ChatTool tool_from(py::handle item) {
    if (py::isinstance<model::ChatTool>(item)) return live_record<model::ChatTool>(item);
    const py::dict fields = as_dict(item);
    model::ChatTool tool;
    set_text(tool.name, fields, "name");
    set_text(tool.description, fields, "description");
    if (fields.contains("parameters")) tool.parameters = py_to_json(fields["parameters"]);
    return tool;
}

template <class Record, class Convert>
std::vector<Record> records_from(const py::sequence& items, Convert convert) {
    std::vector<Record> records;
    const std::size_t count = items.size();
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) records.push_back(convert(items[i]));
    return records;
}

// Provider calls release the interpreter lock; the engine then reads only a
// copy of the request, which no Python code can reach (another thread, or
// on_chunk, could otherwise change the caller's record under it). The call
// ends with the caller's interrupt, its own cancel token, or the node's run
// that makes it.
template <class Call>
model::ChatCompletion call_provider(model::CompletionParams request, Call&& call) {
    const std::shared_ptr<core::CancelToken> own = std::move(request.cancel_token);
    return call_peer_interruptibly(
        [&](std::shared_ptr<core::CancelToken> token) {
            request.cancel_token = std::move(token);
            return call(std::as_const(request));
        },
        own);
}

}  // namespace

void bind_providers(py::module_& m) {
    py::class_<model::Provider, PyProvider, std::shared_ptr<model::Provider>> cls(m, "Provider", kProviderDoc);
    cls.def(py::init<>());
    cls.def(
        "complete",
        [](model::Provider& self, const model::CompletionParams& params) {
            return call_provider(attached(params), [&](const auto& request) { return self.complete(request); });
        },
        py::arg("params"));
    cls.def(
        "complete",
        [](ProviderTakingMessages self, const py::sequence& messages, std::string model, double temperature,
           std::int32_t max_tokens, const py::sequence& tools) {
            model::CompletionParams request;
            request.model = std::move(model);
            request.temperature = static_cast<float>(temperature);
            request.max_tokens = max_tokens;
            request.messages = records_from<model::ChatMessage>(messages, message_from);
            request.tools = records_from<model::ChatTool>(tools, tool_from);
            return call_provider(std::move(request), [&](const auto& copy) { return self.provider.complete(copy); });
        },
        py::arg("messages"), py::arg("model") = "", py::arg("temperature") = 0.7, py::arg("max_tokens") = -1,
        py::arg("tools") = py::list());
    cls.def(
        "complete_stream",
        [](model::Provider& self, const model::CompletionParams& params, model::ChunkCallback on_chunk) {
            const model::ChunkCallback sink = std::move(on_chunk);  // dropped only once the lock is back
            return call_provider(attached(params),
                                 [&](const auto& request) { return self.complete_stream(request, sink); });
        },
        py::arg("params"), py::arg("on_chunk"));
    cls.def("get_name", [](const model::Provider& self) { return self.get_name(); });
}

}  // namespace tovaline::pybind
