// Test-only provider helpers: what the engine sees of a provider call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <thread>
#include <vector>

#include "tovaline/model/provider.hpp"

namespace py = pybind11;
using namespace tovaline;

namespace {

// Blocks in complete() until open() is called (from another Python thread, which
// needs the interpreter lock to do so), or 30 s have passed. Replies with the model
// it was asked for, read after the gate opened.
class GateProvider : public model::Provider {
public:
    model::ChatCompletion complete(const model::CompletionParams& params) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        const bool opened = changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
        model::ChatCompletion reply;
        reply.message.content = opened ? "opened" : "timed out";
        reply.stop_reason = params.model;
        return reply;
    }
    std::string get_name() const override { return "gate"; }

    bool wait_until_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

}  // namespace

void bind_llm_testing(py::module_& m) {
    py::module_::import("tovaline_engine._tovaline");  // Provider must be registered first
    py::class_<GateProvider, model::Provider, std::shared_ptr<GateProvider>>(m, "GateProvider")
        .def(py::init<>())
        .def("wait_until_entered", &GateProvider::wait_until_entered, py::call_guard<py::gil_scoped_release>())
        .def("open", &GateProvider::open);

    // Awaits complete_async (or invoke with a chunk sink when `stream`) on an
    // engine-style executor thread, without the lock. Returns (content, chunks,
    // whether the call ran on the executor's own thread).
    m.def("await_completion", [](const std::shared_ptr<model::Provider>& provider, const model::CompletionParams& params,
                                 bool stream) {
        const model::CompletionParams request = params;
        std::vector<std::string> chunks;
        std::mutex chunks_mutex;
        model::ChunkCallback sink;
        if (stream) {
            sink = [&](const std::string& chunk) {
                std::lock_guard lock(chunks_mutex);
                chunks.push_back(chunk);
            };
        }
        model::ChatCompletion result;
        {
            py::gil_scoped_release release;
            asio::io_context io;
            auto done = asio::co_spawn(io, provider->invoke(request, sink), asio::use_future);
            std::thread executor([&io] { io.run(); });
            executor.join();
            result = done.get();
        }
        return py::make_tuple(result.message.content, chunks);
    });

    // Calls the provider as the engine does, from C++ without the lock, and reports
    // the engine RateLimitError it threw as (message, retry_after_seconds), or None.
    m.def("engine_rate_limit", [](const std::shared_ptr<model::Provider>& provider, const model::CompletionParams& params) {
        const model::CompletionParams request = params;
        std::optional<std::pair<std::string, std::int32_t>> refused;
        {
            py::gil_scoped_release release;
            try {
                provider->complete(request);
            } catch (const model::RateLimitError& error) {
                refused.emplace(error.what(), error.retry_after_seconds);
            }
        }
        if (!refused) return py::object(py::none());
        return py::object(py::make_tuple(refused->first, refused->second));
    });
}
