// The checkpoint store interface and the in-memory store.
#include <pybind11/stl.h>

#include "graph/bind_engine.hpp"
#include "tovaline/graph/checkpoint_store.hpp"
#include "tovaline/graph/in_memory_checkpoint_store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::Checkpoint;
using graph::CheckpointStore;
using graph::InMemoryCheckpointStore;
using graph::PendingWrite;

namespace {

// An empty optional from the store becomes None. A present checkpoint is moved into a new Python
// object, so Python never refers into the store's copy.
py::object optional_checkpoint(std::optional<Checkpoint> checkpoint) {
    return checkpoint ? py::cast(std::move(*checkpoint)) : py::none();
}

}  // namespace

void bind_checkpoint_stores(py::module_& m) {
    // The store uses a shared_ptr holder, so the object passed to engine.set_checkpoint_store can
    // be held by the engine and by Python at once. list returns at most 100 entries unless a limit
    // is given.
    py::class_<CheckpointStore, std::shared_ptr<CheckpointStore>>(
        m, "CheckpointStore",
        "Abstract checkpoint persistence interface. Construct a concrete subclass like InMemoryCheckpointStore and pass "
        "it to engine.set_checkpoint_store().")
        .def(py::init<>())
        .def("save", &CheckpointStore::save, py::arg("checkpoint"))
        .def(
            "load_latest",
            [](CheckpointStore& self, const std::string& thread_id) { return optional_checkpoint(self.load_latest(thread_id)); },
            py::arg("thread_id"))
        .def(
            "load_by_id",
            [](CheckpointStore& self, const std::string& checkpoint_id) {
                // load_by_id and load_latest both go through optional_checkpoint, so a missing id
                // and a thread with no checkpoint both give None rather than raising.
                return optional_checkpoint(self.load_by_id(checkpoint_id));
            },
            py::arg("checkpoint_id"))
        .def("list", &CheckpointStore::list, py::arg("thread_id"), py::arg("limit") = 100)
        .def("delete_thread", &CheckpointStore::delete_thread, py::arg("thread_id"))
        .def("put_writes", &CheckpointStore::put_writes, py::arg("thread_id"), py::arg("parent_checkpoint_id"),
             py::arg("write"))
        .def("get_writes", &CheckpointStore::get_writes, py::arg("thread_id"), py::arg("parent_checkpoint_id"))
        .def("clear_writes", &CheckpointStore::clear_writes, py::arg("thread_id"), py::arg("parent_checkpoint_id"));

    // CheckpointStore is named as the base class, so an InMemoryCheckpointStore is accepted
    // wherever a CheckpointStore is taken and inherits every method bound above. Its only
    // constructor takes no arguments.
    py::class_<InMemoryCheckpointStore, CheckpointStore, std::shared_ptr<InMemoryCheckpointStore>>(
        m, "InMemoryCheckpointStore",
        "Process-lifetime checkpoint store. State survives across runs sharing the same engine + thread_id, but is lost "
        "when the engine is destroyed. Pick PostgresCheckpointStore for durable, multi-process state.")
        .def(py::init<>());
}

}  // namespace tovaline::pybind
