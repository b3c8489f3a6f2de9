/*
 * Builds an OpenAI provider by filling a ChatEndpoint with the OpenAI chat dialect's paths, auth
 * header and headers, together with the caller's URL, key, model and limits. It hands every
 * completion call to the HttpChat it owns, and adds only its fixed name.
 */
#include "tovaline/llm/openai_provider.hpp"

#include "schema_http_chat.hpp"

namespace tovaline::llm {

std::unique_ptr<OpenAIProvider> OpenAIProvider::create(const Config& config) {
    const Dialect& dialect = openai_chat_dialect();
    const DialectDefaults& wire = dialect.defaults();
    ChatEndpoint endpoint{"openai",
                          config.base_url,
                          wire.complete_path,
                          wire.stream_path,
                          wire.auth_header,
                          wire.auth_prefix,
                          wire.headers,
                          config.api_key,
                          config.default_model,
                          config.timeout_seconds,
                          config.provider_routing,
                          config.allow_insecure_loopback,
                          config.max_stream_line_bytes,
                          config.max_stream_response_bytes};
    // Unlike SchemaProvider, this passes no HTTP client from the config.
    auto chat = std::make_unique<HttpChat>(std::move(endpoint), dialect, nullptr);
    return std::unique_ptr<OpenAIProvider>(new OpenAIProvider(std::move(chat)));
}

OpenAIProvider::OpenAIProvider(std::unique_ptr<HttpChat> chat) : chat_(std::move(chat)) {}

OpenAIProvider::~OpenAIProvider() = default;

// Both completion calls forward unchanged to the owned HttpChat, which produces the result.
ChatCompletion OpenAIProvider::complete(const CompletionParams& params) { return chat_->complete(params); }

ChatCompletion OpenAIProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    return chat_->complete_stream(params, on_chunk);
}

// Matches the name given as the first field of the endpoint.
std::string OpenAIProvider::get_name() const { return "openai"; }

}  // namespace tovaline::llm
