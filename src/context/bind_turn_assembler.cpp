// RuntimeTurnAssembler. The engine assembler keeps a reference to its store, so
// each constructor ties the store's Python object to the assembler's.
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include <memory>

#include "context/bindings.hpp"
#include "context/completion_requests.hpp"
#include "tovaline/context/turn_assembler.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

using context::ContextStore;
using context::RuntimeTurnAssembler;

// pybind11 lets None through as an empty handle; the engine needs a store.
ContextStore& required_store(const std::shared_ptr<ContextStore>& store) {
    // Without this check, a None store would reach the engine as a null reference; the check
    // raises a Python TypeError instead.
    if (!store) throw py::type_error("RuntimeTurnAssembler: store must be a ContextStore, not None");
    return *store;
}

}  // namespace

void bind_turn_assembler(py::module_& m) {
    py::class_<RuntimeTurnAssembler, std::unique_ptr<RuntimeTurnAssembler>> cls(m, "RuntimeTurnAssembler");
    // Both store and skill ids can be given alone: static_required_skill_artifact_ids defaults to
    // an empty list and max_input_tokens to 0.
    cls.def(py::init([](const std::shared_ptr<ContextStore>& store, std::vector<std::string> skill_ids,
                        std::uint64_t max_input_tokens) {
                return std::make_unique<RuntimeTurnAssembler>(required_store(store), std::move(skill_ids),
                                                              max_input_tokens);
            }),
            py::keep_alive<1, 2>(), py::arg("store"), py::arg("static_required_skill_artifact_ids") = py::list(),
            py::arg("max_input_tokens") = 0);
    // pybind11 tries this overload only after the first one fails. A call of (store, 100,
    // requirements) fails the first overload because 100 does not convert to a list of skill ids,
    // and a requirements keyword is unknown to the first overload, so both calls land here.
    cls.def(py::init([](const std::shared_ptr<ContextStore>& store, std::uint64_t max_input_tokens,
                        context::RuntimeContextRequirements requirements) {
                return std::make_unique<RuntimeTurnAssembler>(required_store(store), max_input_tokens,
                                                              std::move(requirements));
            }),
            py::keep_alive<1, 2>(), py::arg("store"), py::arg("max_input_tokens"), py::arg("requirements"));
    cls.def(
        "assemble",
        [](const RuntimeTurnAssembler& self, std::string owner_id, const context::ContextEpoch& epoch,
           const model::CompletionParams& params, bool stream) {
            // A copy of params is moved into the request, so the caller's Python object is left
            // unchanged. An empty chunk callback is passed, so no chunk reaches Python from here
            // even when stream is true.
            context::AssembledTurn turn = self.assemble(
                std::move(owner_id), epoch, make_completion_request(model::CompletionParams(params), stream, {}));
            // Only the request params and the receipt are returned, as a (params, receipt) tuple.
            // Both are moved out of the assembled turn into new Python objects.
            return py::make_tuple(py::cast(std::move(turn.request.params)), py::cast(std::move(turn.receipt)));
        },
        py::arg("owner_id"), py::arg("epoch"), py::arg("params"), py::arg("stream") = false);
    // Static: estimating input tokens needs no assembler or store.
    cls.def_static("estimate_input_tokens", &RuntimeTurnAssembler::estimate_input_tokens);
}

}  // namespace tovaline::pybind
