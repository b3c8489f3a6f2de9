#pragma once
// Freeing a JSON value without the library's heap stack.
//
// The JSON library frees a container through a stack of its children made on
// the heap, so that a deeply nested value cannot overflow the C stack: every
// container freed allocates that stack and moves each child through it, even
// {"n": 1}. A record the binding frees once per run (a run's result, its
// configuration and the copy the engine ran with) holds a few shallow values:
// emptying their containers from the innermost out first leaves the library
// nothing to stack.

#include "tovaline/core/json.hpp"

namespace tovaline::pybind {

// Empties `value`'s containers, innermost first, down to a few levels: deeper
// parts are freed by the library's own path, so the C stack used stays small
// whatever the value's depth. `value` is left an empty container of its type.
void release_json(json& value) noexcept;

}  // namespace tovaline::pybind
