// Store (abstract, subclassable from Python through PyStore) and InMemoryStore.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/caller_interrupts.hpp"
#include "module/convert.hpp"
#include "module/python_lock.hpp"
#include "store/bindings.hpp"
#include "tovaline/store/store.hpp"

namespace py = pybind11;

namespace tovaline::pybind {
namespace {

using store::InMemoryStore;
using store::Store;
using store::StoreItem;
using store::StoreNamespace;

// Serves the engine's calls from a Python subclass of Store, on whatever thread
// the engine makes them. Holds no reference to its Python object: a dead object
// has no methods, and every call then fails as a missing override.
class PyStore : public store::Store {
public:
    void put(const store::StoreNamespace& ns, const std::string& key, const json& value) override {
        // The stored json is converted to a new Python object on each call, so the override never
        // receives the engine's own value.
        call_override("put", "Tried to call pure virtual function \"Store::put\"",
                      [&](const py::function& put) { put(ns, key, json_to_py(value)); });
    }

    std::optional<store::StoreItem> get(const store::StoreNamespace& ns, const std::string& key) override {
        return call_override("get", "Tried to call pure virtual function \"Store::get\"",
                             [&](const py::function& get) -> std::optional<store::StoreItem> {
                                 py::object found = get(ns, key);
                                 // A Python None becomes an empty optional, the same "nothing
                                 // there" answer the engine gets from any store. Any other return
                                 // value must be a StoreItem.
                                 if (found.is_none()) return std::nullopt;
                                 return copy_item(found);
                             });
    }

    std::vector<store::StoreItem> search(const store::StoreNamespace& ns_prefix, int limit) override {
        return call_override("search", "Tried to call pure virtual function \"Store::search\"",
                             [&](const py::function& search) {
                                 std::vector<store::StoreItem> items;
                                 // The result is first cast to a list of objects, and then each
                                 // element is checked and copied on its own. A single element that
                                 // is not a StoreItem raises the cast error for the whole search.
                                 for (const py::object& item : search(ns_prefix, limit).cast<std::vector<py::object>>()) {
                                     items.push_back(copy_item(item));
                                 }
                                 return items;
                             });
    }

    void delete_item(const store::StoreNamespace& ns, const std::string& key) override {
        call_override("delete_item", "Tried to call pure virtual function \"Store::delete_item\"",
                      [&](const py::function& delete_item) { delete_item(ns, key); });
    }

    std::vector<store::StoreNamespace> list_namespaces(const store::StoreNamespace& prefix) override {
        return call_override("list_namespaces", "Tried to call pure virtual function \"Store::list_namespaces\"",
                             [&](const py::function& list_namespaces) {
                                 // The override must return a sequence of string sequences;
                                 // pybind11's cast rejects any other shape.
                                 return list_namespaces(prefix).cast<std::vector<store::StoreNamespace>>();
                             });
    }

private:
    // Runs `call` with the Python method `name` under the interpreter lock; the
    // missing-method error is thrown after the lock is given back.
    template <class Call>
    std::invoke_result_t<Call&, const py::function&> call_override(const char* name, const char* pure_virtual_message,
                                                                   Call&& call) const {
        {
            // The lock is scoped to this block so that it is released before the throw below.
            // get_override needs it to look up the Python attribute.
            PythonLock gil;
            // Only a method defined by the Python subclass is found. The bindings on Store itself
            // do not count, so a subclass that lacks the method falls through to the throw.
            if (py::function override = py::get_override(static_cast<const store::Store*>(this), name)) {
                // The Python call runs through calling_python while the lock is still held.
                return calling_python([&] { return call(override); });
            }
        }
        throw std::runtime_error(pure_virtual_message);
    }

    // Copies (never moves) the record: the Python object may be kept by its owner.
    // Anything but a StoreItem (None included) is the usual cast error.
    static store::StoreItem copy_item(const py::object& item) {
        if (!py::isinstance<store::StoreItem>(item)) {
            throw py::cast_error("Unable to cast Python instance of type " + py::str(py::type::handle_of(item)).cast<std::string>() +
                                 " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode "
                                 "for details)");
        }
        // The cast yields a const reference, and returning by value makes the copy, so the Python
        // object stays as it was.
        return item.cast<const store::StoreItem&>();
    }
};

// Holds docstrings for the five bound methods. Every entry defaults to null, and the abstract
// Store passes {} so its methods carry none.
struct StoreMethodDocs {
    const char* put = nullptr;
    const char* get = nullptr;
    const char* search = nullptr;
    const char* delete_item = nullptr;
    const char* list_namespaces = nullptr;
};

// The five operations, bound once per class. They go through the virtual slots,
// so a Store subclass's Python methods serve the engine and Python alike.
template <class Class>
void def_store_methods(Class& cls, const StoreMethodDocs& docs) {
    using Self = typename Class::type;
    // Self is the bound C++ type. Casting to Store& makes each call virtual, so on a Python
    // subclass the call goes through PyStore and back to the Python override.
    cls.def(
           "put",
           [](Self& self, const store::StoreNamespace& ns, const std::string& key, py::handle value) {
               // The value becomes json here, before the virtual call. For a Python subclass,
               // PyStore::put then turns it back into a Python object for the override.
               static_cast<store::Store&>(self).put(ns, key, py_to_json(value));
           },
           py::arg("ns"), py::arg("key"), py::arg("value"), docs.put)
        .def(
            "get",
            [](Self& self, const store::StoreNamespace& ns, const std::string& key) {
                return static_cast<store::Store&>(self).get(ns, key);
            },
            py::arg("ns"), py::arg("key"), docs.get)
        .def(
            "search",
            [](Self& self, const store::StoreNamespace& ns_prefix, int limit) {
                // limit defaults to 100 on the Python side and is handed to the store as given.
                return static_cast<store::Store&>(self).search(ns_prefix, limit);
            },
            py::arg("ns_prefix"), py::arg("limit") = 100, docs.search)
        .def(
            "delete_item",
            [](Self& self, const store::StoreNamespace& ns, const std::string& key) {
                static_cast<store::Store&>(self).delete_item(ns, key);
            },
            py::arg("ns"), py::arg("key"), docs.delete_item)
        .def(
            "list_namespaces",
            [](Self& self, const store::StoreNamespace& prefix) { return static_cast<store::Store&>(self).list_namespaces(prefix); },
            py::arg("prefix") = store::StoreNamespace{}, docs.list_namespaces);
}

}  // namespace

void bind_stores(py::module_& m) {
    // Instances are held by shared_ptr, so a Store created in Python can be handed to the engine.
    // PyStore serves as the subclass path that lets Python methods answer the engine's calls.
    py::class_<store::Store, PyStore, std::shared_ptr<store::Store>> store(
        m, "Store",
        "Cross-thread long-term memory, namespaced key/value.\n\n"
        "Where a checkpoint remembers one conversation, a Store remembers the user across all of them. "
        "Install one with ``engine.set_store(store)``; node bodies then reach it through ``input.ctx.store``.\n\n"
        "Abstract \u2014 use InMemoryStore, or subclass this to back it with a database.");
    // The constructor is bound so that Python subclasses can initialise the base. An instance with
    // no overrides throws the pure-virtual error on each operation.
    store.def(py::init<>());
    def_store_methods(store, {});

    // Registered after Store because it names Store as its base; pybind11 needs the base type
    // registered first.
    py::class_<store::InMemoryStore, store::Store, std::shared_ptr<store::InMemoryStore>> in_memory(
        m, "InMemoryStore", "Reference Store: everything in a process-lifetime map, thread-safe.");
    in_memory.def(py::init<>());
    // The methods are bound again on the subclass so that it carries its own docstrings. Calls
    // still go through the Store virtual slots; delete_item gets no docstring here.
    def_store_methods(
        in_memory,
        {.put = "Write a value. Overwrites whatever was there.",
         .get = "Read a value. Returns None when there is nothing there \u2014 absence is an answer, not an error.",
         .search = "Every item whose namespace starts with this prefix. "
                   "``search([\"users\"])`` finds everything under every user.",
         .list_namespaces = "Namespaces that currently hold at least one item."});
    // len() on the Python object reports InMemoryStore::size().
    in_memory.def("__len__", &store::InMemoryStore::size);
}

}  // namespace tovaline::pybind
