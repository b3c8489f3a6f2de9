// The dispatch receipt stores: the interface, the durable base through whose
// trampoline a Python subclass serves the engine, and the two engine stores.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "context/bindings.hpp"
#include "module/overrides.hpp"
#include "tovaline/context/in_memory_dispatch_receipt_store.hpp"
#include "tovaline/context/sqlite_dispatch_receipt_store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

using context::DurableProviderDispatchReceiptStore;
using context::ProviderDispatchOutcomePutResult;
using context::ProviderDispatchOutcomeReceipt;
using context::ProviderDispatchReceipt;
using context::ProviderDispatchReceiptPutResult;

// The class a Python store subclasses, as its missing operations name it.
constexpr const char* kReceiptStoreClass = "DurableProviderDispatchReceiptStore";

// Serves the engine's calls from a Python subclass, on whatever thread the
// engine makes them. Holds no reference to its Python object: once that object
// is gone, every call behaves as a missing method. persist_keyed, state and
// state_keyed stay the interface's: a Python store answers Unavailable.
class PyDurableProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
public:
    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override {
        return call_override_or(
            self(), "persist",
            [&](const py::function& persist) { return copy_record<ProviderDispatchReceiptPutResult>(persist(receipt)); },
            missing_override<ProviderDispatchReceiptPutResult>(kReceiptStoreClass, "persist"));
    }

    ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                            const ProviderDispatchOutcomeReceipt& outcome) override {
        return call_override_or(
            self(), "settle",
            [&](const py::function& settle) {
                return copy_record<ProviderDispatchOutcomePutResult>(settle(dispatch_id, outcome));
            },
            missing_override<ProviderDispatchOutcomePutResult>(kReceiptStoreClass, "settle"));
    }

    std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                           std::string_view dispatch_receipt_id) override {
        return call_override_or(
            self(), "outcome",
            [&](const py::function& outcome) -> std::optional<ProviderDispatchOutcomeReceipt> {
                const py::object found = outcome(dispatch_id, dispatch_receipt_id);
                if (found.is_none()) return std::nullopt;
                return copy_record<ProviderDispatchOutcomeReceipt>(found);
            },
            missing_override<std::optional<ProviderDispatchOutcomeReceipt>>(kReceiptStoreClass, "outcome"));
    }

private:
    const DurableProviderDispatchReceiptStore* self() const { return this; }
};

template <class Store, class Class>
void def_outcome_operations(Class& cls) {
    cls.def("settle", &Store::settle);
    cls.def("outcome", &Store::outcome);
}

}  // namespace

void bind_dispatch_receipt_stores(py::module_& m) {
    using Base = context::ProviderDispatchReceiptStore;
    using InMemory = context::InMemoryProviderDispatchReceiptStore;
    using SQLite = context::SQLiteProviderDispatchReceiptStore;

    py::class_<Base, std::shared_ptr<Base>>(m, "ProviderDispatchReceiptStore")
        .def("persist", &Base::persist)
        .def("state", &Base::state);

    py::class_<DurableProviderDispatchReceiptStore, PyDurableProviderDispatchReceiptStore, Base,
               std::shared_ptr<DurableProviderDispatchReceiptStore>>(m, "DurableProviderDispatchReceiptStore")
        .def(py::init_alias<>());

    py::class_<InMemory, Base, std::shared_ptr<InMemory>> in_memory(m, "InMemoryProviderDispatchReceiptStore");
    in_memory.def(py::init<>());
    def_outcome_operations<InMemory>(in_memory);

    py::class_<SQLite, DurableProviderDispatchReceiptStore, std::shared_ptr<SQLite>> sqlite(
        m, "SQLiteProviderDispatchReceiptStore");
    sqlite.def(py::init<std::string>(), py::arg("database_path"));
    def_outcome_operations<SQLite>(sqlite);
}

}  // namespace tovaline::pybind
