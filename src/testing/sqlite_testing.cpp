// Test hooks for SQLite in a process that forks: one of SQLite's process-wide
// mutexes held by another thread while the test forks.
#include <pybind11/pybind11.h>

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace py = pybind11;

void bind_sqlite_testing(py::module_& m) {
    // Returns once another thread holds SQLite's memory mutex (every allocation
    // inside SQLite takes it); that thread lets go of it `seconds` later.
    m.def("hold_sqlite_memory_mutex", [](double seconds) {
        auto held = std::make_shared<std::promise<void>>();
        std::future<void> taken = held->get_future();
        std::thread([held, seconds] {
            sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MEM);
            sqlite3_mutex_enter(mutex);
            held->set_value();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            sqlite3_mutex_leave(mutex);
        }).detach();
        py::gil_scoped_release release;
        taken.wait();
    });
}
