#pragma once
// A provider whose wire format comes from a schema: one of the built-in
// schemas "openai" (chat completions), "openai-responses", "claude" (messages)
// and "gemini" (generateContent), or a schema file that picks one of those
// dialects and overrides its endpoint, paths, auth header and static headers.

#include "tovaline/core/json.hpp"
#include "tovaline/http/http_chat_provider.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tovaline::http {
class HTTPClient;
}

namespace tovaline::http {

// Its name is the schema's: the built-in name, or the file's "name" (its stem by default).
class SchemaProvider final : public HTTPChatProvider {
public:
    struct Config {
        std::string schema_path;  // a built-in schema name or a schema file
        std::string api_key;
        std::string default_model = "gpt-4o-mini";
        std::int32_t timeout_seconds = 60;
        std::string base_url_override;     // empty: the schema's
        std::string auth_header_override;  // empty: the schema's
        std::string auth_prefix_override;  // empty: the schema's
        bool use_websocket = false;  // calls go over the dialect's WebSocket mode
        json provider_routing;  // null: none
        // Connections to share with other providers; empty: the provider has its own.
        std::shared_ptr<http::HTTPClient> http_client;
        bool prefer_libcurl = false;  // HTTP always goes through libcurl
        bool allow_insecure_loopback = false;
        std::uint64_t max_stream_line_bytes = 65536;
        std::uint64_t max_stream_response_bytes = 16777216;
        std::uint64_t ws_max_handshake_bytes = 65536;
        std::uint64_t ws_max_frame_payload_bytes = 16777216;
        std::uint64_t ws_max_message_payload_bytes = 16777216;
    };

    // Loads the schema and checks the configuration: std::invalid_argument for
    // a missing or bad schema file (naming its path), an unsafe base URL, a key
    // or header that could inject header lines, a non-positive limit, or
    // use_websocket with a dialect that has no WebSocket mode (only
    // "openai-responses" has one).
    static std::unique_ptr<SchemaProvider> create(const Config& config);

private:
    using HTTPChatProvider::HTTPChatProvider;
};

}  // namespace tovaline::http
