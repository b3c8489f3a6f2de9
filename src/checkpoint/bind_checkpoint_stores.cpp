// The checkpoint store interface (with the trampoline through which a Python
// subclass serves the engine) and the in-memory store. Its methods wait for
// the store without the interpreter lock (module/store_calls.hpp).
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "checkpoint/bindings.hpp"
#include "module/overrides.hpp"
#include "module/store_calls.hpp"
#include "module/text_arg.hpp"
#include "tovaline/checkpoint/checkpoint_store.hpp"
#include "tovaline/checkpoint/in_memory_checkpoint_store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using checkpoint::Checkpoint;
using checkpoint::CheckpointStore;
using checkpoint::InMemoryCheckpointStore;
using checkpoint::PendingWrite;

namespace {

py::object optional_checkpoint(std::optional<checkpoint::Checkpoint> checkpoint) {
    return checkpoint ? py::cast(std::move(*checkpoint)) : py::none();
}

// None is no checkpoint; a Checkpoint is copied; anything else is the cast error.
std::optional<checkpoint::Checkpoint> optional_record(const py::object& result) {
    if (result.is_none()) return std::nullopt;
    return copy_record<checkpoint::Checkpoint>(result);
}

// The class a Python store subclasses, as its missing operations name it.
constexpr const char* kCheckpointStoreClass = "CheckpointStore";

// Serves the engine's calls from a Python subclass of CheckpointStore, on
// whatever thread the engine makes them. Holds no reference to its Python
// object: once that object is gone, every call behaves as a missing method.
// Records go to Python as new objects holding copies (a temporary is moved into
// its new object), so the method never holds the caller's own record.
class PyCheckpointStore : public checkpoint::CheckpointStore {
public:
    void save(const checkpoint::Checkpoint& checkpoint) override {
        call_override_or(
            self(), "save", [&](const py::function& save) { save(checkpoint::Checkpoint(checkpoint)); },
            missing_override<void>(kCheckpointStoreClass, "save"));
    }

    std::optional<checkpoint::Checkpoint> load_latest(const std::string& thread_id) override {
        return call_override_or(
            self(), "load_latest", [&](const py::function& load) { return optional_record(load(thread_id)); },
            missing_override<std::optional<checkpoint::Checkpoint>>(kCheckpointStoreClass, "load_latest"));
    }

    std::optional<checkpoint::Checkpoint> load_by_id(const std::string& checkpoint_id) override {
        return call_override_or(
            self(), "load_by_id", [&](const py::function& load) { return optional_record(load(checkpoint_id)); },
            missing_override<std::optional<checkpoint::Checkpoint>>(kCheckpointStoreClass, "load_by_id"));
    }

    std::vector<checkpoint::Checkpoint> list(const std::string& thread_id, int limit) override {
        return call_override_or(
            self(), "list", [&](const py::function& list) { return copy_records<checkpoint::Checkpoint>(list(thread_id, limit)); },
            missing_override<std::vector<checkpoint::Checkpoint>>(kCheckpointStoreClass, "list"));
    }

    void delete_thread(const std::string& thread_id) override {
        call_override_or(
            self(), "delete_thread", [&](const py::function& remove) { remove(thread_id); },
            missing_override<void>(kCheckpointStoreClass, "delete_thread"));
    }

    void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                    const checkpoint::PendingWrite& write) override {
        call_override_or(
            self(), "put_writes",
            [&](const py::function& put) { put(thread_id, parent_checkpoint_id, checkpoint::PendingWrite(write)); },
            [&] { checkpoint::CheckpointStore::put_writes(thread_id, parent_checkpoint_id, write); });
    }

    std::vector<checkpoint::PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& parent_checkpoint_id) override {
        return call_override_or(
            self(), "get_writes",
            [&](const py::function& get) { return copy_records<checkpoint::PendingWrite>(get(thread_id, parent_checkpoint_id)); },
            [&] { return checkpoint::CheckpointStore::get_writes(thread_id, parent_checkpoint_id); });
    }

    void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override {
        call_override_or(
            self(), "clear_writes", [&](const py::function& clear) { clear(thread_id, parent_checkpoint_id); },
            [&] { checkpoint::CheckpointStore::clear_writes(thread_id, parent_checkpoint_id); });
    }

private:
    const checkpoint::CheckpointStore* self() const { return this; }
};

// Whether a store method called from Python runs as it is, with the
// interpreter lock held. A store written in Python runs its own methods under
// the lock, and a call of the base class's that reaches it comes from one of
// them through super(), which only the calling thread's frames tell apart.
// The in-memory store never waits but for its own lock, which nobody holds
// across a call into Python: releasing the interpreter lock (and copying the
// arguments for it) would cost more than the call. Any other store may wait
// for its database: see call_store.
bool called_as_it_is(const CheckpointStore& store) {
    return dynamic_cast<const PyCheckpointStore*>(&store) != nullptr ||
           dynamic_cast<const checkpoint::InMemoryCheckpointStore*>(&store) != nullptr;
}

template <class Call>
std::invoke_result_t<Call&> waiting_store_call(CheckpointStore& store, Call&& call) {
    if (called_as_it_is(store)) return call();
    return call_store(call);
}

}  // namespace

void bind_checkpoint_stores(py::module_& m) {
    py::class_<checkpoint::CheckpointStore, PyCheckpointStore, std::shared_ptr<checkpoint::CheckpointStore>>(
        m, "CheckpointStore",
        "Abstract checkpoint persistence interface. Construct a concrete subclass like InMemoryCheckpointStore and pass "
        "it to engine.set_checkpoint_store().")
        .def(py::init<>())
        .def(
            "save",
            [](CheckpointStore& self, const Checkpoint& checkpoint) {
                if (called_as_it_is(self)) return self.save(checkpoint);
                const Checkpoint copied(checkpoint);
                call_store([&] { self.save(copied); });
            },
            py::arg("checkpoint"))
        .def(
            "load_latest",
            [](CheckpointStore& self, const std::string& thread_id) {
                return optional_checkpoint(waiting_store_call(self, [&] { return self.load_latest(thread_id); }));
            },
            py::arg("thread_id"))
        .def(
            "load_by_id",
            [](CheckpointStore& self, const std::string& checkpoint_id) {
                return optional_checkpoint(waiting_store_call(self, [&] { return self.load_by_id(checkpoint_id); }));
            },
            py::arg("checkpoint_id"))
        .def(
            "list",
            [](CheckpointStore& self, const std::string& thread_id, int limit) {
                if (limit < 0) throw std::invalid_argument("list: limit must be non-negative");
                return waiting_store_call(self, [&] { return self.list(thread_id, limit); });
            },
            py::arg("thread_id"), py::arg("limit") = 100)
        .def(
            "delete_thread",
            [](CheckpointStore& self, const std::string& thread_id) {
                waiting_store_call(self, [&] { self.delete_thread(thread_id); });
            },
            py::arg("thread_id"))
        .def(
            "put_writes",
            [](CheckpointStore& self, const std::string& thread_id, const std::string& parent_checkpoint_id,
               const PendingWrite& write) {
                if (called_as_it_is(self)) return self.put_writes(thread_id, parent_checkpoint_id, write);
                const PendingWrite copied(write);
                call_store([&] { self.put_writes(thread_id, parent_checkpoint_id, copied); });
            },
            py::arg("thread_id"), py::arg("parent_checkpoint_id"), py::arg("write"))
        .def(
            "get_writes",
            [](CheckpointStore& self, const std::string& thread_id, const std::string& parent_checkpoint_id) {
                return waiting_store_call(self, [&] { return self.get_writes(thread_id, parent_checkpoint_id); });
            },
            py::arg("thread_id"), py::arg("parent_checkpoint_id"))
        .def(
            "clear_writes",
            [](CheckpointStore& self, const std::string& thread_id, const std::string& parent_checkpoint_id) {
                waiting_store_call(self, [&] { self.clear_writes(thread_id, parent_checkpoint_id); });
            },
            py::arg("thread_id"), py::arg("parent_checkpoint_id"));

    py::class_<checkpoint::InMemoryCheckpointStore, checkpoint::CheckpointStore, std::shared_ptr<checkpoint::InMemoryCheckpointStore>>(
        m, "InMemoryCheckpointStore",
        "Process-lifetime checkpoint store. State survives across runs sharing the same engine + thread_id, but is lost "
        "when the engine is destroyed. Pick PostgresCheckpointStore for durable, multi-process state.")
        .def(py::init<>());
}

}  // namespace tovaline::pybind
