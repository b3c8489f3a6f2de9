#pragma once
// A mark for a failure that retrying must not repeat: whoever would try the
// call again (a node's retry policy) gives up at once and passes it on. The
// failure keeps its own type beside the mark, so the caller still sees that
// exception (the binding marks the Python exceptions that must reach the
// caller as themselves, such as KeyboardInterrupt and SystemExit).

namespace tovaline::core {

class NotRetryable {
public:
    virtual ~NotRetryable() = default;
};

}  // namespace tovaline::core
