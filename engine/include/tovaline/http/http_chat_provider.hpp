#pragma once
// What the built-in HTTP providers share: every call goes through one HttpChat,
// and the provider's name is the one that chat's errors open with.

#include "tovaline/model/provider.hpp"

#include <memory>
#include <string>

namespace tovaline::http {

class HttpChat;

class HttpChatProvider : public model::Provider {
public:
    ~HttpChatProvider() override;

    model::ChatCompletion complete(const model::CompletionParams& params) override;
    model::ChatCompletion complete_stream(const model::CompletionParams& params, const model::ChunkCallback& on_chunk) override;
    std::string get_name() const override;

protected:
    explicit HttpChatProvider(std::unique_ptr<HttpChat> chat);

private:
    std::unique_ptr<HttpChat> chat_;
};

}  // namespace tovaline::http
