#include "module/list_views.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace detail = pybind11::detail;

namespace tovaline::pybind {
namespace {

struct TrackedView {
    PyObject* self = nullptr;  // alive while tracked: the entry goes when it dies
    const detail::type_info* type = nullptr;
    py::object parent;         // kept alive as long as the view is
    py::object weakref;        // tells us when the view dies
    const RecordKind* kind = nullptr;
    void* detached = nullptr;  // its private record once its target is gone; made on first need
    Locate locate = nullptr;
    std::size_t arg = 0;
    std::size_t sibling_slot = 0;  // its place in its parent's list of children
    bool retired = false;          // detached for good (retire_views_of)
};

// Guarded by the interpreter lock. Never destroyed: views may die during
// interpreter shutdown, after static destructors would have run.
struct Registry {
    std::unordered_map<PyObject*, TrackedView> views;  // by the view object
    std::unordered_map<PyObject*, PyObject*> by_weakref;
    // The views made from each object: a change to an object's storage can move
    // only these and their own views, so a refresh visits nothing else. A vector
    // (each view knows its slot) rather than a set: most objects have one or two
    // views, made and dropped on every access, and a set costs an allocation more.
    std::unordered_map<PyObject*, std::vector<PyObject*>> children;
    std::unordered_set<const void*> detached_records;
    std::size_t last_refresh_placed = 0;
    py::object on_death;
};

Registry& registry() {
    static auto* instance = new Registry();
    return *instance;
}

void* value_of(PyObject* object, const detail::type_info* type) {
    auto* inst = reinterpret_cast<detail::instance*>(object);
    return inst->get_value_and_holder(type, false).value_ptr();
}

// Moves a view to `target`, keeping pybind11's map of live instances in step so
// that lookups and deallocation find it where it now is. The detached record is
// never entered in that map (no other object may ever be found there).
void repoint(PyObject* object, const detail::type_info* type, void* target, void* detached) {
    auto* inst = reinterpret_cast<detail::instance*>(object);
    auto holder = inst->get_value_and_holder(type, false);
    void*& slot = holder.value_ptr();
    if (slot == target) return;
    if (holder.instance_registered()) {
        detail::deregister_instance(inst, slot, type);
        holder.set_instance_registered(false);
    }
    slot = target;
    if (target != detached) {
        detail::register_instance(inst, target, type);
        holder.set_instance_registered(true);
    }
}

void forget(PyObject* weakref) {
    Registry& reg = registry();
    auto found = reg.by_weakref.find(weakref);
    if (found == reg.by_weakref.end()) return;
    auto view = reg.views.find(found->second);
    reg.by_weakref.erase(found);
    if (view == reg.views.end()) return;
    // Unlink first: dropping the parent may end other views, which re-enter here.
    TrackedView dead = std::move(view->second);
    reg.views.erase(view);
    auto siblings = reg.children.find(dead.parent.ptr());
    if (siblings != reg.children.end()) {
        std::vector<PyObject*>& list = siblings->second;
        PyObject* last = list.back();
        list[dead.sibling_slot] = last;
        if (last != dead.self) reg.views.at(last).sibling_slot = dead.sibling_slot;
        list.pop_back();
        if (list.empty()) reg.children.erase(siblings);
    }
    reg.children.erase(dead.self);  // none are left: each of its views kept it alive
    if (dead.detached != nullptr) {
        reg.detached_records.erase(dead.detached);
        dead.kind->free(dead.detached);
    }
}

void* detached_record_of(TrackedView& view) {
    if (view.detached == nullptr) {
        view.detached = view.kind->make();
        registry().detached_records.insert(view.detached);
    }
    return view.detached;
}

// A plain C function rather than a bound one: it runs once for every view that
// dies, and the binding layer's argument dispatch would double what a short-lived
// view (a member read, an element in a loop) costs.
PyObject* on_view_death(PyObject* /*module*/, PyObject* weakref) {
    forget(weakref);
    Py_RETURN_NONE;
}

PyMethodDef on_view_death_def{"_on_view_death", on_view_death, METH_O, nullptr};

const py::object& death_callback() {
    Registry& reg = registry();
    if (!reg.on_death) {
        reg.on_death = py::reinterpret_steal<py::object>(PyCFunction_New(&on_view_death_def, nullptr));
        if (!reg.on_death) throw py::error_already_set();
    }
    return reg.on_death;
}

// The record a parent object refers to now; nullptr when it is a detached view.
void* current_value(PyObject* parent) {
    Registry& reg = registry();
    auto tracked = reg.views.find(parent);
    if (tracked == reg.views.end()) return value_of(parent, detail::get_type_info(Py_TYPE(parent)));
    void* value = value_of(parent, tracked->second.type);
    return value == tracked->second.detached ? nullptr : value;
}

// Places every view made from `parent`, then theirs, parents before children.
void place_views_of(PyObject* parent) {
    Registry& reg = registry();
    auto found = reg.children.find(parent);
    if (found == reg.children.end()) return;
    void* parent_value = current_value(parent);
    // Placing runs no Python code, so the set cannot change while it is walked.
    for (PyObject* child : found->second) {
        TrackedView& view = reg.views.at(child);
        void* target = parent_value == nullptr || view.retired ? nullptr : view.locate(parent_value, view.arg);
        if (target == nullptr) target = detached_record_of(view);
        repoint(view.self, view.type, target, view.detached);
        ++reg.last_refresh_placed;
        place_views_of(child);
    }
}

}  // namespace

bool is_detached(const void* record) {
    const Registry& reg = registry();
    return !reg.detached_records.empty() && reg.detached_records.count(record) != 0;
}

[[noreturn]] void throw_detached() {
    throw py::index_error("this list element no longer exists: its list was shortened, cleared or replaced");
}

py::object make_view(py::handle parent, void* target, const std::type_info& type, const RecordKind* kind,
                     Locate locate, std::size_t arg) {
    const detail::type_info* info = detail::get_type_info(type, true);
    py::object view = py::reinterpret_steal<py::object>(detail::type_caster_generic::cast(
        target, py::return_value_policy::reference_internal, parent, info, nullptr, nullptr));
    Registry& reg = registry();
    if (reg.views.find(view.ptr()) != reg.views.end()) return view;  // an existing view of this place

    py::object weakref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(view.ptr(), death_callback().ptr()));
    if (!weakref) throw py::error_already_set();
    TrackedView tracked;
    tracked.self = view.ptr();
    tracked.type = info;
    tracked.parent = py::reinterpret_borrow<py::object>(parent);
    tracked.kind = kind;
    tracked.locate = locate;
    tracked.arg = arg;
    tracked.weakref = weakref;
    reg.by_weakref.emplace(weakref.ptr(), view.ptr());
    std::vector<PyObject*>& siblings = reg.children[parent.ptr()];
    tracked.sibling_slot = siblings.size();
    siblings.push_back(view.ptr());
    reg.views.emplace(view.ptr(), std::move(tracked));
    return view;
}

void refresh_views(py::handle changed) {
    Registry& reg = registry();
    reg.last_refresh_placed = 0;
    place_views_of(changed.ptr());
}

void retire_views_of(py::handle object) {
    Registry& reg = registry();
    auto found = reg.children.find(object.ptr());
    if (found == reg.children.end()) return;
    for (PyObject* child : found->second) reg.views.at(child).retired = true;
    reg.last_refresh_placed = 0;
    place_views_of(object.ptr());
}

void retire_views_inside(py::handle parent, const void* target) {
    Registry& reg = registry();
    auto found = reg.children.find(parent.ptr());
    if (found == reg.children.end()) return;
    // Retiring runs no Python code and changes no list of children but the
    // retired views' own, so this one stays as it is while it is walked.
    for (PyObject* child : found->second) {
        const TrackedView& view = reg.views.at(child);
        if (value_of(child, view.type) == target) retire_views_of(child);
    }
}

std::size_t view_nesting(py::handle object) {
    const Registry& reg = registry();
    std::size_t nesting = 0;
    for (auto view = reg.views.find(object.ptr()); view != reg.views.end(); view = reg.views.find(view->second.parent.ptr()))
        ++nesting;
    return nesting;
}

std::size_t views_placed_by_last_refresh() { return registry().last_refresh_placed; }

}  // namespace tovaline::pybind
