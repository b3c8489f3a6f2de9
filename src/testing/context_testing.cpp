// Test-only access to the chat message fields Python never sees, so tests can
// show that sealed records carry them through their canonical text; and calls
// into a dispatch receipt store as engine code makes them: through the engine
// interfaces, on a thread of its own, without the interpreter lock.
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "tovaline/context/dispatch_receipt_store.hpp"

namespace py = pybind11;
using namespace tovaline;
using namespace tovaline::pybind;

namespace {

using context::DurableProviderDispatchReceiptStore;
using context::ProviderDispatchReceiptStore;

// Runs `call` on a new thread while the caller waits without the lock.
template <class Call>
auto on_engine_thread(Call call) -> decltype(call()) {
    std::optional<decltype(call())> result;
    std::exception_ptr failure;
    {
        py::gil_scoped_release release;
        std::thread([&] {
            try {
                result.emplace(call());
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace

void bind_context_testing(py::module_& m) {
    m.def("engine_persist", [](std::shared_ptr<ProviderDispatchReceiptStore> store, context::ProviderDispatchReceipt receipt) {
        return on_engine_thread([&] { return store->persist(receipt); });
    });
    m.def("engine_persist_keyed", [](std::shared_ptr<ProviderDispatchReceiptStore> store, std::string key,
                                     context::ProviderDispatchReceipt receipt) {
        return on_engine_thread([&] { return store->persist_keyed(key, receipt); });
    });
    m.def("engine_state", [](std::shared_ptr<ProviderDispatchReceiptStore> store, std::string dispatch_id) {
        return on_engine_thread([&] { return store->state(dispatch_id); });
    });
    m.def("engine_state_keyed",
          [](std::shared_ptr<ProviderDispatchReceiptStore> store, std::string key, std::string dispatch_id) {
              return on_engine_thread([&] { return store->state_keyed(key, dispatch_id); });
          });
    // Through the outcome interface, the durable store's second base.
    m.def("engine_settle", [](std::shared_ptr<DurableProviderDispatchReceiptStore> store, std::string dispatch_id,
                              context::ProviderDispatchOutcomeReceipt outcome) {
        context::ProviderDispatchOutcomeStore& outcomes = *store;
        return on_engine_thread([&] { return outcomes.settle(dispatch_id, outcome); });
    });
    m.def("engine_outcome", [](std::shared_ptr<DurableProviderDispatchReceiptStore> store, std::string dispatch_id,
                               std::string dispatch_receipt_id) {
        context::ProviderDispatchOutcomeStore& outcomes = *store;
        return on_engine_thread([&] { return outcomes.outcome(dispatch_id, dispatch_receipt_id); });
    });

    m.def("annotate_message", [](LiveRef<model::ChatMessage> message, std::string annotation, std::uint8_t kind,
                                 std::uint8_t flags) {
        message->provider_annotation = std::move(annotation);
        message->annotation_kind = kind;
        message->annotation_flags = flags;
    });
    m.def("message_annotation", [](LiveRef<model::ChatMessage> message) {
        return std::make_tuple(message->provider_annotation, message->annotation_kind, message->annotation_flags);
    });
}
