#include "tovaline/http/http_chat_provider.hpp"

#include "schema_http_chat.hpp"

namespace tovaline::http {

HttpChatProvider::HttpChatProvider(std::unique_ptr<HttpChat> chat) : chat_(std::move(chat)) {}

HttpChatProvider::~HttpChatProvider() = default;

model::ChatCompletion HttpChatProvider::complete(const model::CompletionParams& params) { return chat_->complete(params); }

model::ChatCompletion HttpChatProvider::complete_stream(const model::CompletionParams& params, const model::ChunkCallback& on_chunk) {
    return chat_->complete_stream(params, on_chunk);
}

std::string HttpChatProvider::get_name() const { return chat_->endpoint().provider_name; }

}  // namespace tovaline::http
