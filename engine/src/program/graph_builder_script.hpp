#pragma once
// The graph builder a program is written against, as JavaScript: a function
// that installs the vocabulary of javascript_authoring_capability_manifest on
// the global object and returns the function that hands over what the program
// defined, as JSON text.

namespace tovaline::program {

// `%MAX_OPERATIONS%` is replaced by the limit of builder calls.
extern const char* const kGraphBuilderScript;

}  // namespace tovaline::program
