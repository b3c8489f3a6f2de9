#include "client_handles.hpp"

#include "transfer_driver.hpp"
#include "tovaline/core/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace tovaline::http {

namespace {

constexpr std::size_t kMaxIdleHandles = 8;

// Every client's pairs, for the sweep and for a request short of descriptors.
struct AllClients {
    std::mutex mutex;  // taken before any client's own
    std::vector<ClientHandles*> clients;
    // The process whose I/O thread has been asked to sweep and will again
    // while idle pairs are left (a forked child asks its own).
    pid_t sweep_asked_by = 0;
};

// Never destroyed: a client may go during static destruction.
AllClients& all_clients() {
    static auto* clients = new AllClients;
    return *clients;
}

void ask_for_sweep() {
    AllClients& all = all_clients();
    {
        std::lock_guard lock(all.mutex);
        if (all.sweep_asked_by == ::getpid()) return;
        all.sweep_asked_by = ::getpid();
    }
    try {
        TransferDriver::sweep_client_handles(core::Runtime::instance().io_executor());
    } catch (const std::runtime_error&) {
        // The runtime has stopped: the process is ending, and its sockets with it.
    }
}

}  // namespace

ClientHandles::Handles::Handles() {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    sockets.on_shortage([] { return close_idle_client_handles(true).closed; });
}

ClientHandles::Handles::~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
}

ClientHandles::ClientHandles(Clock::duration idle_age) : idle_age_(idle_age) {
    AllClients& all = all_clients();
    std::lock_guard lock(all.mutex);
    all.clients.push_back(this);
}

ClientHandles::~ClientHandles() {
    AllClients& all = all_clients();
    std::lock_guard lock(all.mutex);
    std::erase(all.clients, this);
}

std::unique_ptr<ClientHandles::Handles> ClientHandles::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto handles = std::move(idle_.back());
            idle_.pop_back();
            return handles;
        }
    }
    auto handles = std::make_unique<Handles>();
    if (handles->multi == nullptr || handles->easy == nullptr) throw std::bad_alloc();
    return handles;
}

void ClientHandles::release(std::unique_ptr<Handles> handles) {
    handles->idle_since = Clock::now();
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() >= kMaxIdleHandles) return;
        idle_.push_back(std::move(handles));
    }
    ask_for_sweep();
}

IdleHandlesSweep close_idle_client_handles(bool all) {
    IdleHandlesSweep sweep;
    std::vector<std::unique_ptr<ClientHandles::Handles>> closing;
    {
        AllClients& every = all_clients();
        std::lock_guard lock(every.mutex);
        const auto now = Clock::now();
        for (ClientHandles* client : every.clients) {
            std::lock_guard client_lock(client->mutex_);
            for (auto& handles : client->idle_) {
                const auto due = handles->idle_since + client->idle_age_;
                if (all || due <= now) {
                    closing.push_back(std::move(handles));
                } else {
                    sweep.next_due = std::min(sweep.next_due, due);
                }
            }
            std::erase(client->idle_, nullptr);
        }
        if (sweep.next_due == Clock::time_point::max()) every.sweep_asked_by = 0;
    }
    // Closed with no lock held: closing a connection may take a moment (TLS says goodbye).
    sweep.closed = !closing.empty();
    closing.clear();
    return sweep;
}

}  // namespace tovaline::http
