/*
 * Builds a chat provider from a schema file. The config is checked first, then the schema is
 * loaded, and its endpoint defaults are merged with the config's overrides into a ChatEndpoint. An
 * HttpChat built on that endpoint, the schema's dialect and the config's HTTP client serves every
 * call, and the provider takes the schema's name.
 */
#include "tovaline/llm/schema_provider.hpp"

#include "schema_file.hpp"
#include "schema_http_chat.hpp"

#include <stdexcept>

namespace tovaline::llm {

std::unique_ptr<SchemaProvider> SchemaProvider::create(const Config& config) {
    // These checks run before the schema file is read, so a bad config fails without loading
    // anything. use_websocket is refused in every case.
    if (config.use_websocket)
        throw std::invalid_argument("use_websocket: no schema in this build offers a WebSocket transport");
    // Zero is rejected for each ws_max_* limit, even though no WebSocket transport is used.
    if (config.ws_max_handshake_bytes == 0 || config.ws_max_frame_payload_bytes == 0 ||
        config.ws_max_message_payload_bytes == 0)
        throw std::invalid_argument("ws_max_* limits must be positive");

    Schema schema = load_schema(config.schema_path);
    // schema.name is read for the endpoint below before it is moved into the provider at the end;
    // reversing the two would hand the endpoint a moved-from name.
    DialectDefaults& wire = schema.endpoint;
    ChatEndpoint endpoint{schema.name,
                          config.base_url_override.empty() ? wire.base_url : config.base_url_override,
                          wire.complete_path,
                          wire.stream_path,
                          config.auth_header_override.empty() ? wire.auth_header : config.auth_header_override,
                          config.auth_prefix_override.empty() ? wire.auth_prefix : config.auth_prefix_override,
                          wire.headers,
                          config.api_key,
                          config.default_model,
                          config.timeout_seconds,
                          config.provider_routing,
                          config.allow_insecure_loopback,
                          config.max_stream_line_bytes,
                          config.max_stream_response_bytes};
    // The dialect comes from the loaded schema, and the HTTP client comes from the config.
    auto chat = std::make_unique<HttpChat>(std::move(endpoint), *schema.dialect, config.http_client);
    return std::unique_ptr<SchemaProvider>(new SchemaProvider(std::move(chat), std::move(schema.name)));
}

SchemaProvider::SchemaProvider(std::unique_ptr<HttpChat> chat, std::string name)
    : chat_(std::move(chat)), name_(std::move(name)) {}

SchemaProvider::~SchemaProvider() = default;

ChatCompletion SchemaProvider::complete(const CompletionParams& params) { return chat_->complete(params); }

ChatCompletion SchemaProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    return chat_->complete_stream(params, on_chunk);
}

std::string SchemaProvider::get_name() const { return name_; }

}  // namespace tovaline::llm
