#include "transport.hpp"

#include "tovaline/core/cancelled_exception.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/mcp/errors.hpp"

namespace tovaline::mcp {

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + timeout;
}

void Transport::throw_unanswered(const std::string& method, bool cancelled, std::chrono::milliseconds timeout) const {
    if (cancelled) {
        throw core::CancelledException(std::string(core::RUN_CANCELLED_PREFIX) + "while waiting for " + server() +
                                       " to answer " + core::quote(method));
    }
    throw MCPError(server() + " did not answer " + core::quote(method) + " within " + std::to_string(timeout.count()) +
                   " ms");
}

}  // namespace tovaline::mcp
