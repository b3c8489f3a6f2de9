#pragma once
// Semantic checks of a compiled graph: what the compiler could read but that
// cannot run as written (dangling edges, unreachable nodes, dead barriers...).
// The catalogue of codes E3..E11 is written in docs/dsl.md section 5.

#include <string>
#include <vector>

#include "tovaline/core/json.hpp"

namespace tovaline::graph {

class CompiledGraph;

struct Diagnostic {
    std::string code;      // E3..E11
    std::string severity;  // "error" or "warning"
    std::string path;      // JSON-path-like location in the definition
    std::string message;   // self-contained
    json witness;          // the offending fragment itself
    std::string hint;      // how to fix it, when there is an obvious way
};

struct ValidationReport {
    std::vector<Diagnostic> diagnostics;

    bool has_errors() const noexcept;
    std::vector<const Diagnostic*> errors() const;
    std::vector<const Diagnostic*> warnings() const;
    // Every diagnostic as one block of text, one line each.
    std::string summary() const;
};

class GraphValidator {
public:
    static ValidationReport validate(const CompiledGraph& graph);
};

}  // namespace tovaline::graph
