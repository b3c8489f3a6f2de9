#pragma once
// Record vectors that Python sees through a live list class (bind_list in
// list_class.hpp) rather than as a copied Python list. Each is declared once,
// next to its area's records, with TOVALINE_LIVE_LIST(vector, list class name,
// element class name): that keeps it opaque wherever pybind11's STL
// conversions are also in use, and names it in signatures as what it takes.
// An argument takes the list class or a Python list of elements (bind_list
// makes a list convert), so it reads "ToolCallList | list[ToolCall]"; a result
// is the list class. The names are written out because the list classes are
// registered before their element classes, whose names pybind11 could not
// print yet.

#include <pybind11/pybind11.h>

namespace tovaline::pybind {

// The Python names of `Vector`'s list class and element class, qualified by
// the module, as signatures print a class.
template <class Vector>
struct LiveListNames;

}  // namespace tovaline::pybind

namespace pybind11::detail {

template <class Vector>
class live_list_caster : public type_caster_base<Vector> {
    using Names = tovaline::pybind::LiveListNames<Vector>;

public:
    // pybind11's form for a name that differs between arguments and results:
    // "@<as an argument>@<as a result>@".
    static constexpr auto name = const_name("@") + const_name(Names::list) + const_name(" | list[") +
                                 const_name(Names::item) + const_name("]@") + const_name(Names::list) +
                                 const_name("@");
};

}  // namespace pybind11::detail

#define TOVALINE_LIVE_LIST(VECTOR, LIST, ITEM)                                          \
    namespace tovaline::pybind {                                                        \
    template <>                                                                         \
    struct LiveListNames<VECTOR> {                                                      \
        static constexpr const char list[] = "tovaline_engine._tovaline." LIST;         \
        static constexpr const char item[] = "tovaline_engine._tovaline." ITEM;         \
        static constexpr const char list_class[] = LIST;                                \
    };                                                                                  \
    }                                                                                   \
    namespace pybind11::detail {                                                        \
    template <>                                                                         \
    class type_caster<VECTOR> : public live_list_caster<VECTOR> {};                     \
    }
