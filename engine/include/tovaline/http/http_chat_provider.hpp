#pragma once
// What the built-in HTTP providers share: every call goes through one HTTPChat,
// and the provider's name is the one that chat's errors open with.

#include "tovaline/model/provider.hpp"

#include <memory>
#include <string>

namespace tovaline::http {

class HTTPChat;

class HTTPChatProvider : public model::Provider {
public:
    ~HTTPChatProvider() override;

    model::ChatCompletion complete(const model::CompletionParams& params) override;
    model::ChatCompletion complete_stream(const model::CompletionParams& params, const model::ChunkCallback& on_chunk) override;
    // Awaited calls hold no thread while the model answers (the HTTP exchange
    // runs on the runtime's I/O thread); chunks arrive on the awaiting executor.
    asio::awaitable<model::ChatCompletion> complete_async(const model::CompletionParams& params) override;
    asio::awaitable<model::ChatCompletion> complete_stream_async(const model::CompletionParams& params,
                                                                 const model::ChunkCallback& on_chunk) override;
    std::string get_name() const override;

protected:
    explicit HTTPChatProvider(std::unique_ptr<HTTPChat> chat);

private:
    std::unique_ptr<HTTPChat> chat_;
};

}  // namespace tovaline::http
