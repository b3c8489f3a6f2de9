/*
 * Adapts an owned HTTPChat to the provider interface: each completion call (blocking or awaitable,
 * whole or streamed) is handed unchanged to the chat, and the provider's name is the chat
 * endpoint's provider_name.
 */
#include "tovaline/http/http_chat_provider.hpp"

#include "schema_http_chat.hpp"

namespace tovaline::http {

// Every method dereferences chat_ without a check, so the chat passed in must not be null.
HTTPChatProvider::HTTPChatProvider(std::unique_ptr<HTTPChat> chat) : chat_(std::move(chat)) {}

HTTPChatProvider::~HTTPChatProvider() = default;

model::ChatCompletion HTTPChatProvider::complete(const model::CompletionParams& params) { return chat_->complete(params); }

model::ChatCompletion HTTPChatProvider::complete_stream(const model::CompletionParams& params, const model::ChunkCallback& on_chunk) {
    return chat_->complete_stream(params, on_chunk);
}

// Not a coroutine itself: it returns the chat's awaitable as is, and nothing runs until the caller
// awaits it.
asio::awaitable<model::ChatCompletion> HTTPChatProvider::complete_async(const model::CompletionParams& params) {
    return chat_->complete_async(params);
}

asio::awaitable<model::ChatCompletion> HTTPChatProvider::complete_stream_async(const model::CompletionParams& params,
                                                                               const model::ChunkCallback& on_chunk) {
    return chat_->complete_stream_async(params, on_chunk);
}

std::string HTTPChatProvider::get_name() const { return chat_->endpoint().provider_name; }

}  // namespace tovaline::http
