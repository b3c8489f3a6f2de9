// The context stores: the feed, head and range records, the store interface
// (no constructor, no Python stand-in: the engine always runs an engine
// store's own operations), the durable marker and the two engine stores.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "context/bindings.hpp"
#include "graph/write_lists.hpp"
#include "tovaline/context/in_memory_context_store.hpp"
#include "tovaline/context/sqlite_context_store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

using context::ContextStore;
using context::InMemoryContextStore;

// The six operations, positional only, bound on `cls` with `Store` as receiver.
template <class Store, class Class>
void def_store_operations(Class& cls) {
    // Because `Store` is a template parameter, the same six names bind to ContextStore's member
    // functions and again to InMemoryContextStore's.
    cls.def("append_history", &Store::append_history);
    cls.def("history_head", &Store::history_head);
    cls.def("snapshot_history", &Store::snapshot_history);
    cls.def("hydrate_history", &Store::hydrate_history);
    cls.def("put_artifact", &Store::put_artifact);
    cls.def("get_artifact", &Store::get_artifact);
}

}  // namespace

void bind_context_stores(py::module_& m) {
    using Feed = context::ContextStoreFeed;
    using Head = context::ContextStoreHead;
    using Range = context::ContextHistoryRange;

    py::class_<Feed, std::unique_ptr<Feed>> feed(m, "ContextStoreFeed");
    feed.def(py::init<>());
    // The second constructor moves both strings into the Feed; for example
    // ContextStoreFeed(owner_id="a", feed_id="b") sets both members at once.
    feed.def(py::init([](std::string owner_id, std::string feed_id) {
                 return std::make_unique<Feed>(Feed{std::move(owner_id), std::move(feed_id)});
             }),
             py::arg("owner_id"), py::arg("feed_id"));
    // Each def_value_member call takes the member pointer as a template argument and the Python
    // name as a separate string.
    def_value_member<&Feed::owner_id>(feed, "owner_id");
    def_value_member<&Feed::feed_id>(feed, "feed_id");

    py::class_<Head, std::unique_ptr<Head>> head(m, "ContextStoreHead");
    head.def(py::init<>());
    def_value_member<&Head::sequence>(head, "sequence");
    def_value_member<&Head::record_id>(head, "record_id");

    py::class_<Range, std::unique_ptr<Range>> range(m, "ContextHistoryRange");
    range.def(py::init<>());
    def_value_member<&Range::owner_id>(range, "owner_id");
    def_value_member<&Range::feed_id>(range, "feed_id");
    def_value_member<&Range::from_sequence>(range, "from_sequence");
    def_value_member<&Range::through_sequence>(range, "through_sequence");
    def_value_member<&Range::digest>(range, "digest");
    def_value_member<&Range::artifact_uri>(range, "artifact_uri");

    // ContextStore gets no py::init, so Python can't construct it. The shared_ptr holder lets one
    // store object be handed to the controller and profile constructors, which take shared_ptr.
    py::class_<ContextStore, std::shared_ptr<ContextStore>> store(m, "ContextStore");
    def_store_operations<ContextStore>(store);
    // DurableContextStore adds no methods and no constructor. It is the type
    // StrictRuntimeProfile's context_store parameter requires, so only stores derived from it pass
    // there.
    py::class_<context::DurableContextStore, ContextStore, std::shared_ptr<context::DurableContextStore>>(
        m, "DurableContextStore");

    // InMemoryContextStore derives straight from ContextStore and not from DurableContextStore, so
    // pybind11 rejects it where a durable store is required.
    py::class_<InMemoryContextStore, ContextStore, std::shared_ptr<InMemoryContextStore>> in_memory(
        m, "InMemoryContextStore");
    in_memory.def(py::init<>());
    // The operations are bound again with InMemoryContextStore as receiver rather than inherited
    // from the base's bindings.
    def_store_operations<InMemoryContextStore>(in_memory);

    // SQLiteContextStore takes only a database path and binds no operations of its own, so its
    // methods are the ones bound on ContextStore.
    py::class_<context::SQLiteContextStore, context::DurableContextStore, std::shared_ptr<context::SQLiteContextStore>>(
        m, "SQLiteContextStore")
        .def(py::init<std::string>(), py::arg("database_path"));
}

}  // namespace tovaline::pybind
