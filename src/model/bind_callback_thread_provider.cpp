// _CallbackThreadProvider: streams its chunks from a thread of its own, to check
// that Provider.complete_stream releases the interpreter lock before calling a
// provider (each chunk call on the worker takes the lock while the caller waits).
#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "model/bindings.hpp"
#include "tovaline/model/provider.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

class CallbackThreadProvider : public model::Provider {
public:
    model::ChatCompletion complete(const model::CompletionParams&) override { return reply(); }

    model::ChatCompletion complete_stream(const model::CompletionParams&, const model::ChunkCallback& on_chunk) override {
        std::exception_ptr failure;
        std::thread worker([this, callback = on_chunk, &failure]() mutable {
            started_without_gil_ = PyGILState_Check() == 0;
            try {
                model::ChunkCallback local = callback;
                if (callback) callback("one");
                if (local) local("-");
                if (callback) callback("two");
            } catch (...) {
                // Carried back to the caller: an exception leaving a thread ends the process.
                failure = std::current_exception();
            }
            callback = nullptr;  // dropped here, on this thread, after the local copy
            finished_without_gil_ = PyGILState_Check() == 0;
        });
        worker.join();
        if (failure) std::rethrow_exception(failure);
        return reply();
    }

    std::string get_name() const override { return "callback-thread-test"; }

    bool worker_started_without_gil() const { return started_without_gil_; }
    bool worker_finished_without_gil() const { return finished_without_gil_; }

private:
    static model::ChatCompletion reply() {
        model::ChatCompletion result;
        result.message.role = "assistant";
        result.message.content = "one-two";
        return result;
    }

    std::atomic<bool> started_without_gil_{false};
    std::atomic<bool> finished_without_gil_{false};
};

}  // namespace

void bind_callback_thread_provider(py::module_& m) {
    py::class_<CallbackThreadProvider, model::Provider, std::shared_ptr<CallbackThreadProvider>>(m,
                                                                                          "_CallbackThreadProvider")
        .def(py::init<>())
        .def_property_readonly("worker_started_without_gil", &CallbackThreadProvider::worker_started_without_gil)
        .def_property_readonly("worker_finished_without_gil", &CallbackThreadProvider::worker_finished_without_gil);
}

}  // namespace tovaline::pybind
