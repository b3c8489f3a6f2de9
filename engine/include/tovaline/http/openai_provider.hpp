#pragma once
// A provider for any service that speaks the OpenAI-style chat-completions API
// over HTTPS: whole replies and streamed ones, tool calls, usage, and HTTP 429
// reported as RateLimitError with the server's delay. Its name is "openai".

#include "tovaline/core/json.hpp"
#include "tovaline/http/http_chat_provider.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tovaline::http {

class OpenAIProvider final : public HTTPChatProvider {
public:
    static constexpr const char* kDefaultBaseUrl = "https://api.openai.com/v1";

    struct Config {
        std::string api_key;
        std::string base_url = kDefaultBaseUrl;
        std::string default_model = "gpt-4o-mini";
        std::int32_t timeout_seconds = 60;
        json provider_routing;  // sent as the request's "provider" member unless null
        bool allow_insecure_loopback = false;
        std::uint64_t max_stream_line_bytes = 65536;
        std::uint64_t max_stream_response_bytes = 16777216;
    };

    // Checks the configuration (std::invalid_argument for an unsafe base URL, a
    // key that could inject header lines, a non-positive timeout or limit).
    static std::unique_ptr<OpenAIProvider> create(const Config& config);

private:
    using HTTPChatProvider::HTTPChatProvider;
};

}  // namespace tovaline::http
