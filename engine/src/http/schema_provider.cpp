/*
 * Builds a SchemaProvider. The loaded schema supplies the dialect and the default endpoint, and
 * the config adds key, model, timeout and limits. Non-empty base URL and auth overrides replace
 * the schema's values. The WebSocket settings, which chat_endpoint does not carry, are copied
 * here.
 */
#include "tovaline/http/schema_provider.hpp"

#include "schema_file.hpp"
#include "schema_http_chat.hpp"

#include <stdexcept>

namespace tovaline::http {

std::unique_ptr<SchemaProvider> SchemaProvider::create(const Config& config) {
    Schema schema = load_schema(config.schema_path);
    ChatEndpoint endpoint = chat_endpoint(std::move(schema.name), schema.endpoint, config);
    if (!config.base_url_override.empty()) endpoint.base_url = config.base_url_override;
    if (!config.auth_header_override.empty()) endpoint.auth_header = config.auth_header_override;
    if (!config.auth_prefix_override.empty()) endpoint.auth_prefix = config.auth_prefix_override;
    endpoint.use_websocket = config.use_websocket;
    endpoint.ws_max_handshake_bytes = config.ws_max_handshake_bytes;
    endpoint.ws_max_frame_payload_bytes = config.ws_max_frame_payload_bytes;
    endpoint.ws_max_message_payload_bytes = config.ws_max_message_payload_bytes;
    // Every value, the overrides included, is checked in HTTPChat's constructor, so a bad one
    // throws before any provider exists.
    auto chat = std::make_unique<HTTPChat>(std::move(endpoint), *schema.dialect, config.http_client);
    return std::unique_ptr<SchemaProvider>(new SchemaProvider(std::move(chat)));
}

}  // namespace tovaline::http
