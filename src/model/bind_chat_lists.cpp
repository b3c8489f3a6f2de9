// The live list classes over the chat record vectors.
#include "model/bindings.hpp"
#include "model/chat_lists.hpp"
#include "module/list_class.hpp"

namespace tovaline::pybind {

// No class name is passed here: each vector type gets its Python name from its TOVALINE_LIVE_LIST
// line in chat_lists.hpp, so only the docstring is given.
void bind_chat_lists(pybind11::module_& m) {
    bind_list<std::vector<model::ChatMessage>>(
        m,
        "List of ChatMessage. Behaves like a Python list (append / extend / __getitem__ / __setitem__ / __iter__ / "
        "__len__) but writes pass through to the underlying C++ std::vector live \u2014 so "
        "``params.messages.append(msg)`` mutates ``params``.");
    // These two docstrings refer to ChatMessageList by name, so renaming that class in
    // chat_lists.hpp leaves them pointing at a name that no longer exists.
    bind_list<std::vector<model::ChatTool>>(m, "List of ChatTool. Same live-mutation semantics as ChatMessageList.");
    bind_list<std::vector<model::ToolCall>>(m, "List of ToolCall. Same live-mutation semantics as ChatMessageList.");
}

}  // namespace tovaline::pybind
