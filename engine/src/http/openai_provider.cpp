/*
 * Builds the provider from the chat-completions dialect: chat_endpoint combines the dialect's
 * defaults with `config`, the base URL is then taken from config as given, and the HTTPChat gets
 * null as its third argument.
 */
#include "tovaline/http/openai_provider.hpp"

#include "schema_http_chat.hpp"

namespace tovaline::http {

std::unique_ptr<OpenAIProvider> OpenAIProvider::create(const Config& config) {
    const Dialect& dialect = openai_chat_dialect();
    ChatEndpoint endpoint = chat_endpoint("openai", dialect.defaults(), config);
    endpoint.base_url = config.base_url;
    auto chat = std::make_unique<HTTPChat>(std::move(endpoint), dialect, nullptr);
    return std::unique_ptr<OpenAIProvider>(new OpenAIProvider(std::move(chat)));
}

}  // namespace tovaline::http
