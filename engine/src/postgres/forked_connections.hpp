#pragma once
// The libpq connections this process has open, for its fork() hook: a child
// that kept its parent's sockets open would keep the parent's sessions alive
// past the parent's death, and with them the store's session lock that tells
// a claimant the parent died. The hook, which runs in the child before any
// other thread exists there, makes each of them forget its connection
// (Connection::forget_in_forked_child); the child's stores connect anew.

namespace tovaline::postgres {

class Connection;

// From the moment a connection has a libpq object until it has let it go.
void watch_across_fork(Connection* connection);
void unwatch_across_fork(Connection* connection) noexcept;

}  // namespace tovaline::postgres
