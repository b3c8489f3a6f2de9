#pragma once
// A test's bounded wait for a state it cannot be told of (another process's or
// the server's view, a count another thread moves): it looks again after a
// pause rather than spinning, so that on busy cores it leaves them to the
// threads it waits for.

#include <chrono>
#include <functional>
#include <thread>

namespace tovaline::testing {

// Whether `done()` came true within `bound`.
inline bool eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace tovaline::testing
