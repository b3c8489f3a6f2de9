// The graph validator: the diagnostic catalogue of docs/dsl.md section 5.
#include "tovaline/graph/validation.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/compiler.hpp"
#include "tovaline/graph/graph_event.hpp"

namespace tovaline::graph {

namespace {

// Runs every graph check once and collects the diagnostics in report_. run() moves the report out,
// so each Checker serves a single run.
class Checker {
public:
    explicit Checker(const CompiledGraph& graph) : graph_(graph) {}

    ValidationReport run() {
        // The checks do not stop at the first error. Endpoint errors are found first; later checks
        // skip unknown names so they do not report them twice.
        check_edge_endpoints();
        check_entry();
        // Reachability is computed once and shared by the unreachable, barrier and path-to-end
        // checks.
        const auto reachable = reachable_from_start();
        check_unreachable(reachable);
        check_barriers(reachable);
        check_interrupt_lists();
        check_channel_defaults();
        check_paths_to_end(reachable);
        return std::move(report_);
    }

private:
    // Severity is the plain string "error" or "warning"; ValidationReport counts anything that is
    // not "error" as a warning.
    void add(const char* code, const char* severity, std::string path, std::string message, json witness,
             std::string hint = {}) {
        report_.diagnostics.push_back(
            Diagnostic{code, severity, std::move(path), std::move(message), std::move(witness), std::move(hint)});
    }

    // A negative index means the name is unknown. __start__ and __end__ are not nodes, so callers
    // test for them before calling this.
    bool is_node(const std::string& name) const { return graph_.node_index(name) >= 0; }

    // Targets an edge may lead to, with the path of each.
    static std::vector<std::pair<std::string, std::string>> targets(const CompiledEdge& edge) {
        std::vector<std::pair<std::string, std::string>> out;
        if (edge.kind == CompiledEdge::Kind::Conditional) {
            for (const auto& [key, target] : edge.routes) out.emplace_back(target, edge.path + ".routes." +
                                                                           core::printable(key));
        } else {
            out.emplace_back(edge.target, edge.path + ".to");
        }
        return out;
    }

    void check_edge_endpoints() {
        for (const auto& edge : graph_.edges) {
            for (std::size_t i = 0; i < edge.sources.size(); ++i) {
                const auto& source = edge.sources[i];
                // Only a barrier has several sources, so only its paths carry an index, such as
                // ".from[1]".
                std::string path = edge.kind == CompiledEdge::Kind::Barrier ? edge.path + ".from[" + std::to_string(i) + "]"
                                                                            : edge.path + ".from";
                if (source == END_NODE) {
                    add("E11", "error", path, "an edge leaves __end__, which ends the run", edge.definition);
                } else if (source != START_NODE && !is_node(source)) {
                    add("E3", "error", path, "edge source " + core::quote(source) +
                        " is not a node of the graph", edge.definition);
                }
            }
            for (const auto& [target, path] : targets(edge)) {
                if (target == START_NODE) {
                    add("E11", "error", path, "an edge leads into __start__, which only begins a run", edge.definition);
                } else if (target != END_NODE && !is_node(target)) {
                    add("E3", "error", path, "edge target " + core::quote(target) +
                        " is not a node of the graph", edge.definition,
                        "declare the node under \"nodes\" or route to \"__end__\"");
                }
            }
            if (edge.kind == CompiledEdge::Kind::Conditional && edge.routes.empty()) {
                add("E8", "error", edge.path + ".routes", "conditional edge from " +
                    core::quote(edge.sources.front()) + " has no routes",
                    edge.definition);
            }
        }
    }

    void check_entry() {
        for (const auto& edge : graph_.edges) {
            // Only a non-barrier edge counts as an entry. A barrier that waits on __start__ is
            // reported by check_barriers as E6 instead.
            if (edge.kind != CompiledEdge::Kind::Barrier && edge.sources.front() == START_NODE) return;
        }
        add("E5", "error", "$.edges", "no edge leaves __start__, so the graph has no entry",
            member(graph_.definition, "edges"), "add {\"from\": \"__start__\", \"to\": <first node>}");
    }

    std::unordered_set<std::string> reachable_from_start() const {
        // Edges are applied repeatedly until a full pass adds nothing, because a barrier can
        // become ready only after a later edge reaches its last source.
        std::unordered_set<std::string> seen{START_NODE};
        bool grew = true;
        while (grew) {
            grew = false;
            for (const auto& edge : graph_.edges) {
                // A barrier fires only when all of its sources are seen; other edges fire when any
                // source is. Example: a barrier from [a, b] with only a seen gives true && true &&
                // false, so it does not fire.
                bool fires = edge.kind == CompiledEdge::Kind::Barrier;
                for (const auto& source : edge.sources) {
                    bool in = seen.count(source) > 0;
                    fires = edge.kind == CompiledEdge::Kind::Barrier ? (fires && in) : (fires || in);
                }
                // Without this, an empty barrier would keep its starting value of true and mark
                // its target reachable.
                if (edge.kind == CompiledEdge::Kind::Barrier && edge.sources.empty()) fires = false;
                if (!fires) continue;
                // seen.insert is evaluated before the ||, so every target is inserted even after
                // grew is already true.
                for (const auto& [target, path] : targets(edge)) grew = seen.insert(target).second || grew;
            }
            // Command and Send can reach any node, but only from a node that runs;
            // reachability here is by edges alone, which is what a reader sees.
        }
        return seen;
    }

    void check_unreachable(const std::unordered_set<std::string>& reachable) {
        for (const auto& node : graph_.nodes) {
            // This is only a warning, because a Send or Command can still run the node.
            if (reachable.count(node.name) == 0) {
                add("E4", "warning", node.path, "node " + core::quote(node.name) +
                    " cannot be reached from __start__ by edges",
                    node.name, "it can still run through a Send or a Command; otherwise add an edge to it");
            }
        }
    }

    void check_barriers(const std::unordered_set<std::string>& reachable) {
        for (const auto& edge : graph_.edges) {
            if (edge.kind != CompiledEdge::Kind::Barrier) continue;
            // The set finds duplicate sources: [a, a] collapses to one entry, and the size
            // mismatch is reported.
            std::set<std::string> distinct(edge.sources.begin(), edge.sources.end());
            if (edge.sources.empty()) {
                add("E6", "error", edge.path + ".from", "barrier into " + core::quote(edge.target) +
                    " has no sources", edge.definition);
                // An empty barrier has no per-source checks left to run.
                continue;
            }
            if (distinct.size() != edge.sources.size()) {
                add("E6", "error", edge.path + ".from", "barrier into " + core::quote(edge.target) +
                    " names a source twice",
                    edge.definition);
            }
            for (std::size_t i = 0; i < edge.sources.size(); ++i) {
                const auto& source = edge.sources[i];
                const std::string path = edge.path + ".from[" + std::to_string(i) + "]";
                if (source == START_NODE) {
                    add("E6", "error", path, "barrier into " + core::quote(edge.target) +
                        " waits for __start__, which never completes",
                        edge.definition);
                } else if (is_node(source) && reachable.count(source) == 0) {
                    add("E6", "warning", path,
                        "barrier into " + core::quote(edge.target) + " waits for " + core::quote(source) +
                            ", which no edge leads to",
                        edge.definition, "the barrier fires only if a Send or Command runs it");
                }
            }
        }
    }

    void check_interrupt_lists() {
        // The list name is used both in the path, as in $.interrupt_before[2], and in the message.
        auto check = [&](const std::vector<std::string>& names, const std::string& list) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (!is_node(names[i])) {
                    add("E7", "error", "$." + list + "[" + std::to_string(i) + "]",
                        list + " names " + core::quote(names[i]) + ", which is not a node of the graph", names[i]);
                }
            }
        };
        check(graph_.interrupt_before, "interrupt_before");
        check(graph_.interrupt_after, "interrupt_after");
    }

    void check_channel_defaults() {
        for (const auto& channel : graph_.channels->channels()) {
            // Only append channels are checked. A null default is allowed, and any other non-array
            // default is an error.
            if (channel.reducer == "append" && !channel.default_value.is_null() && !channel.default_value.is_array()) {
                add("E10", "error", "$.channels." + core::printable(channel.name) + ".default",
                    "channel " + core::quote(channel.name) + " appends, but its default is " +
                        core::with_article(channel.default_value.type_name()) + ", not a list",
                    member(member(graph_.definition, "channels"), channel.name));
            }
        }
    }

    void check_paths_to_end(const std::unordered_set<std::string>& reachable) {
        // Nodes from which __end__ can be reached, walking edges backwards. A node
        // without outgoing edges ends its path, so it counts as reaching the end.
        std::unordered_map<std::string, std::vector<std::string>> into;
        std::unordered_set<std::string> has_out;
        for (const auto& edge : graph_.edges) {
            for (const auto& source : edge.sources) {
                has_out.insert(source);
                for (const auto& [target, path] : targets(edge)) into[target].push_back(source);
            }
        }
        std::unordered_set<std::string> ends{END_NODE};
        std::vector<std::string> work{END_NODE};
        for (const auto& node : graph_.nodes) {
            // Nodes with no outgoing edge end their own path, so they seed the walk alongside
            // __end__.
            if (has_out.count(node.name) == 0) {
                ends.insert(node.name);
                work.push_back(node.name);
            }
        }
        // Each name is pushed at most once, because insert().second is false for names already in
        // ends. Example: for a -> b and b -> __end__, popping __end__ adds b, and popping b adds
        // a.
        while (!work.empty()) {
            std::string name = std::move(work.back());
            work.pop_back();
            for (const auto& source : into[name]) {
                if (ends.insert(source).second) work.push_back(source);
            }
        }
        for (const auto& node : graph_.nodes) {
            // Unreachable nodes are skipped here, so such a node gets only its E4 warning.
            if (reachable.count(node.name) > 0 && ends.count(node.name) == 0) {
                add("E9", "warning", node.path, "no path leads from " + core::quote(node.name) +
                    " to __end__", node.name,
                    "a run that gets there stops only at max_steps or by a Command");
            }
        }
    }

    const CompiledGraph& graph_;
    ValidationReport report_;
};

}  // namespace

// Only the exact severity string "error" counts.
bool ValidationReport::has_errors() const noexcept {
    for (const auto& d : diagnostics) {
        if (d.severity == "error") return true;
    }
    return false;
}

std::vector<const Diagnostic*> ValidationReport::errors() const {
    std::vector<const Diagnostic*> out;
    for (const auto& d : diagnostics) {
        if (d.severity == "error") out.push_back(&d);
    }
    return out;
}

std::vector<const Diagnostic*> ValidationReport::warnings() const {
    std::vector<const Diagnostic*> out;
    for (const auto& d : diagnostics) {
        if (d.severity != "error") out.push_back(&d);
    }
    return out;
}

// Each diagnostic becomes one line: severity, code, path, then ": " and the message, followed by
// the hint in parentheses when one is set.
std::string ValidationReport::summary() const {
    std::string text;
    for (const auto& d : diagnostics) {
        text += d.severity + " " + d.code + " " + d.path + ": " + d.message;
        if (!d.hint.empty()) text += " (" + d.hint + ")";
        text += "\n";
    }
    return text;
}

// A fresh Checker is built per call, so no state carries over between validations.
ValidationReport GraphValidator::validate(const CompiledGraph& graph) { return Checker(graph).run(); }

}  // namespace tovaline::graph
