#include "forked_connections.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "tovaline/postgres/connection.hpp"

namespace tovaline::postgres {
namespace {

// Never freed: a connection may close after static destructors have run.
struct Watched {
    std::mutex mutex;  // taken across fork() by the hook: the list is whole in the child
    std::vector<Connection*> connections;
};

Watched& watched() {
    static Watched* const all = [] {
        auto* made = new Watched();
        pthread_atfork([] { watched().mutex.lock(); }, [] { watched().mutex.unlock(); },
                       [] {
                           Watched& list = watched();
                           for (Connection* connection : list.connections) connection->forget_in_forked_child();
                           list.connections.clear();  // none of them is this process's
                           list.mutex.unlock();
                       });
        return made;
    }();
    return *all;
}

}  // namespace

void watch_across_fork(Connection* connection) {
    Watched& list = watched();
    std::lock_guard lock(list.mutex);
    list.connections.push_back(connection);
}

void unwatch_across_fork(Connection* connection) noexcept {
    Watched& list = watched();
    std::lock_guard lock(list.mutex);
    std::erase(list.connections, connection);
}

}  // namespace tovaline::postgres
