// The built-in HTTP providers: each constructor fills its engine configuration
// record from the Python arguments and calls the engine's factory. Calls go
// through the Provider methods they inherit.
#include "http/bindings.hpp"
#include "module/convert.hpp"
#include "module/text_arg.hpp"

#include "tovaline/http/openai_provider.hpp"
#include "tovaline/http/schema_provider.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

// A default-constructed json is null, so a None routing (the keyword default) reaches the config
// as null without going through py_to_json. Any other object is converted however py_to_json
// converts it.
json routing_value(const py::object& routing) { return routing.is_none() ? json() : py_to_json(routing); }

// Registers OpenAIProvider with model::Provider as its base and a shared_ptr holder. A Python
// instance is then accepted wherever a Provider is expected, and the engine can share ownership of
// it with Python. pybind11 needs that base already registered.
void bind_openai_provider(py::module_& m) {
    using http::OpenAIProvider;
    // Built once, at registration. Each py::arg default below copies a member of this untouched
    // Config, so a keyword left out gives the value create would see from a default Config.
    // provider_routing is the one exception: it defaults to None.
    const OpenAIProvider::Config defaults;  // the engine's defaults are the keyword defaults
    py::class_<OpenAIProvider, model::Provider, std::shared_ptr<OpenAIProvider>>(
        m, "OpenAIProvider",
        "OpenAI-compatible HTTP provider. Works with OpenAI, Groq, Together, vLLM, Ollama \u2014 anything serving "
        "the /v1/chat/completions shape.")
        .def(py::init([](TextArg api_key, TextArg base_url, TextArg default_model,
                         std::int32_t timeout_seconds, const py::object& provider_routing,
                         bool allow_insecure_loopback, std::uint64_t max_stream_line_bytes,
                         std::uint64_t max_stream_response_bytes) {
                 // The lambda fills a fresh Config field by field, and any Config member not
                 // assigned below keeps its default.
                 OpenAIProvider::Config config;
                 // Each TextArg is consumed with take, which is given the parameter's
                 // class-qualified name. The moved-from argument is not used again.
                 config.api_key = std::move(api_key).take("OpenAIProvider.api_key");
                 config.base_url = std::move(base_url).take("OpenAIProvider.base_url");
                 config.default_model = std::move(default_model).take("OpenAIProvider.default_model");
                 // timeout_seconds is int32 and the byte limits are uint64. pybind11 refuses a
                 // Python int outside those ranges before this lambda runs, including a negative
                 // int for the limits, so no value is narrowed here.
                 config.timeout_seconds = timeout_seconds;
                 config.provider_routing = routing_value(provider_routing);
                 config.allow_insecure_loopback = allow_insecure_loopback;
                 config.max_stream_line_bytes = max_stream_line_bytes;
                 config.max_stream_response_bytes = max_stream_response_bytes;
                 // Construction goes through the engine's factory rather than a constructor. The
                 // object it returns becomes the Python instance's holder, and an exception it
                 // throws escapes as the Python constructor's error.
                 return OpenAIProvider::create(config);
             }),
             py::arg("api_key") = defaults.api_key, py::arg("base_url") = defaults.base_url,
             py::arg("default_model") = defaults.default_model, py::arg("timeout_seconds") = defaults.timeout_seconds,
             py::arg("provider_routing") = py::none(),
             py::arg("allow_insecure_loopback") = defaults.allow_insecure_loopback,
             py::arg("max_stream_line_bytes") = defaults.max_stream_line_bytes,
             py::arg("max_stream_response_bytes") = defaults.max_stream_response_bytes);
}

// Follows the same pattern as OpenAIProvider, with the same base and holder. schema_path alone has
// no default, so it is the one required argument.
void bind_schema_provider(py::module_& m) {
    using http::SchemaProvider;
    // Defaults again come from one untouched Config, read at registration. provider_routing is
    // again the exception and defaults to None.
    const SchemaProvider::Config defaults;  // the engine's defaults are the keyword defaults
    py::class_<SchemaProvider, model::Provider, std::shared_ptr<SchemaProvider>>(
        m, "SchemaProvider",
        "Schema-driven multi-vendor provider. Built-in schemas: \"openai\", \"openai-responses\", \"claude\", "
        "\"gemini\". Pass a file path to use a custom schema.")
        .def(py::init([](TextArg schema_path, TextArg api_key, TextArg default_model, std::int32_t timeout_seconds,
                         TextArg base_url_override, bool use_websocket, bool prefer_libcurl,
                         const py::object& provider_routing, TextArg auth_header_override,
                         TextArg auth_prefix_override, bool allow_insecure_loopback,
                         std::uint64_t max_stream_line_bytes, std::uint64_t max_stream_response_bytes,
                         std::uint64_t ws_max_handshake_bytes, std::uint64_t ws_max_frame_payload_bytes,
                         std::uint64_t ws_max_message_payload_bytes) {
                 SchemaProvider::Config config;
                 config.schema_path = std::move(schema_path).take("SchemaProvider.schema_path");
                 config.api_key = std::move(api_key).take("SchemaProvider.api_key");
                 config.default_model = std::move(default_model).take("SchemaProvider.default_model");
                 config.timeout_seconds = timeout_seconds;
                 config.base_url_override = std::move(base_url_override).take("SchemaProvider.base_url_override");
                 config.use_websocket = use_websocket;
                 config.prefer_libcurl = prefer_libcurl;
                 // Shares routing_value with OpenAIProvider, so None becomes a null json.
                 config.provider_routing = routing_value(provider_routing);
                 config.auth_header_override =
                     std::move(auth_header_override).take("SchemaProvider.auth_header_override");
                 config.auth_prefix_override =
                     std::move(auth_prefix_override).take("SchemaProvider.auth_prefix_override");
                 config.allow_insecure_loopback = allow_insecure_loopback;
                 config.max_stream_line_bytes = max_stream_line_bytes;
                 config.max_stream_response_bytes = max_stream_response_bytes;
                 // The three websocket limits are copied whatever use_websocket is; this binding
                 // does not tie them together.
                 config.ws_max_handshake_bytes = ws_max_handshake_bytes;
                 config.ws_max_frame_payload_bytes = ws_max_frame_payload_bytes;
                 config.ws_max_message_payload_bytes = ws_max_message_payload_bytes;
                 return SchemaProvider::create(config);
             }),
             py::arg("schema_path"), py::arg("api_key") = defaults.api_key,
             py::arg("default_model") = defaults.default_model, py::arg("timeout_seconds") = defaults.timeout_seconds,
             py::arg("base_url_override") = defaults.base_url_override,
             py::arg("use_websocket") = defaults.use_websocket, py::arg("prefer_libcurl") = defaults.prefer_libcurl,
             py::arg("provider_routing") = py::none(), py::arg("auth_header_override") = defaults.auth_header_override,
             py::arg("auth_prefix_override") = defaults.auth_prefix_override,
             py::arg("allow_insecure_loopback") = defaults.allow_insecure_loopback,
             py::arg("max_stream_line_bytes") = defaults.max_stream_line_bytes,
             py::arg("max_stream_response_bytes") = defaults.max_stream_response_bytes,
             py::arg("ws_max_handshake_bytes") = defaults.ws_max_handshake_bytes,
             py::arg("ws_max_frame_payload_bytes") = defaults.ws_max_frame_payload_bytes,
             py::arg("ws_max_message_payload_bytes") = defaults.ws_max_message_payload_bytes);
}

}  // namespace

// OpenAIProvider is bound first, then SchemaProvider. Both need model::Provider already
// registered, which init_llm arranges by calling bind_providers before this.
void bind_http_providers(py::module_& m) {
    bind_openai_provider(m);
    bind_schema_provider(m);
}

}  // namespace tovaline::pybind
