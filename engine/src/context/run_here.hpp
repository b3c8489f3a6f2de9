#pragma once
// Completes a provider turn on the calling thread, for callers that wait for
// it (Python): a context of its own, run here, as the hooks fire theirs.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "tovaline/model/chat.hpp"

namespace tovaline::context::detail {

inline model::ChatCompletion complete_here(asio::awaitable<model::ChatCompletion> work) {
    asio::io_context here;
    std::optional<model::ChatCompletion> result;
    std::exception_ptr failure;
    asio::co_spawn(here, std::move(work), [&](std::exception_ptr e, model::ChatCompletion completion) {
        if (e) {
            failure = e;
        } else {
            result = std::move(completion);
        }
    });
    here.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace tovaline::context::detail
