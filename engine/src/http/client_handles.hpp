#pragma once
// The handle pairs one HTTPClient keeps between its blocking exchanges, each
// with the one connection it kept open, and the process's list of every
// client's idle pairs. An idle pair is closed once it has sat unused for the
// client's idle age: the runtime's I/O thread sweeps the list (the transfer
// driver's timer), so a burst's connections close even when no call comes.
// And a request that finds no descriptor free closes every idle pair of the
// process first, whatever its age.

#include "connection_sockets.hpp"
#include "exchange.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

namespace tovaline::http {

struct IdleHandlesSweep {
    bool closed = false;                                    // a connection was closed
    Clock::time_point next_due = Clock::time_point::max();  // when the next idle pair is due
};

// Any thread: closes the idle pairs of every client that have sat unused for
// their client's idle age, or all of them when `all`.
IdleHandlesSweep close_idle_client_handles(bool all);

class ClientHandles {
public:
    // One exchange at a time, so one connection kept between them.
    struct Handles {
        Handles();
        Handles(const Handles&) = delete;
        Handles& operator=(const Handles&) = delete;
        ~Handles();

        CURLM* multi = curl_multi_init();
        CURL* easy = curl_easy_init();
        ConnectionSockets sockets;  // outlives `multi`, which closes its connection through it
        Clock::time_point idle_since;
    };

    explicit ClientHandles(Clock::duration idle_age);
    ~ClientHandles();
    ClientHandles(const ClientHandles&) = delete;
    ClientHandles& operator=(const ClientHandles&) = delete;

    // An idle pair (its connection may be reused), or a new one.
    std::unique_ptr<Handles> acquire();
    // Keeps `handles` for the next exchange, when fewer than a few are kept.
    void release(std::unique_ptr<Handles> handles);

private:
    friend IdleHandlesSweep close_idle_client_handles(bool all);

    const Clock::duration idle_age_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Handles>> idle_;
};

}  // namespace tovaline::http
