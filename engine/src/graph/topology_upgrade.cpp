// Rewrites a legacy graph definition into the current schema (docs/dsl.md,
// "Legacy definitions"). Lossless: what the current language has no place for
// is kept verbatim as an x-upgraded-<member> annotation where it was.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovaline/core/message_text.hpp"
#include "tovaline/graph/compiler.hpp"
#include "tovaline/graph/graph_event.hpp"

namespace tovaline::graph {
namespace {

// Members whose names start with this prefix are copied unchanged. A member with no place in the
// current language is kept under it, so "entry_point" becomes "x-upgraded-entry_point".
constexpr std::string_view kAnnotationPrefix = "x-upgraded-";

using Names = std::span<const std::string_view>;
using Renames = std::span<const std::pair<std::string_view, std::string_view>>;

// Members of each object of the current language.
constexpr std::string_view kDefinitionMembers[] = {"schema_version",   "name",           "channels",
                                                   "nodes",            "edges",          "interrupt_before",
                                                   "interrupt_after",  "retry_policy"};
constexpr std::string_view kChannelMembers[] = {"reducer", "default"};
constexpr std::string_view kNodeMembers[] = {"type", "config", "retry_policy"};
constexpr std::string_view kPlainEdgeMembers[] = {"from", "to"};
// An edge with a "condition" is read against this list, so a "to" on a conditional edge is kept as
// an annotation.
constexpr std::string_view kConditionalEdgeMembers[] = {"from", "condition", "routes"};
constexpr std::string_view kRetryPolicyMembers[] = {"max_retries", "initial_delay_ms", "backoff_multiplier",
                                                    "max_delay_ms", "jitter_pct"};
// Legacy spellings of edge members.
constexpr std::pair<std::string_view, std::string_view> kEdgeRenames[] = {
    {"source", "from"}, {"target", "to"}, {"path_map", "routes"}};

// Every refusal is a runtime_error naming where it happened, as a path from "$", for example
// "$.edges[2].routes[0]".
[[noreturn]] void refuse(const std::string& path, const std::string& what) {
    throw std::runtime_error("graph definition: " + path + ": " + what);
}

bool contains(Names names, std::string_view name) {
    for (std::string_view known : names) {
        if (known == name) return true;
    }
    return false;
}

// substr clamps to the name's length, so a name shorter than the prefix never matches.
bool is_annotation(std::string_view name) { return name.substr(0, kAnnotationPrefix.size()) == kAnnotationPrefix; }

std::string annotation_for(std::string_view name) { return std::string(kAnnotationPrefix) + std::string(name); }

class Upgrade {
public:
    json definition(const json& legacy) {
        if (!legacy.is_object()) refuse("$", std::string("must be an object, not ") + legacy.type_name());
        const bool versioned = legacy.contains("schema_version");
        // This assigns changed_ rather than setting it, so it must come before any pass that sets
        // it. A version below the current one marks the result as upgraded even when no member
        // needs rewriting.
        if (versioned) changed_ = check_version(legacy["schema_version"]) < GRAPH_SCHEMA_VERSION;

        // The top-level members are copied first. Each of the sections below then replaces its own
        // copy with an upgraded one, and members such as "entry_point" become annotations here.
        json upgraded = members(legacy, "$", kDefinitionMembers, {});
        if (legacy.contains("channels")) upgraded["channels"] = channels(legacy["channels"]);
        if (legacy.contains("nodes")) upgraded["nodes"] = nodes(legacy["nodes"]);
        if (legacy.contains("edges")) upgraded["edges"] = edges(legacy["edges"]);
        if (legacy.contains("retry_policy")) upgraded["retry_policy"] = retry_policy(legacy["retry_policy"], "$.retry_policy");
        // This runs last because it edits upgraded["edges"], which edges() has already replaced.
        add_entry_and_finish_edges(legacy, upgraded);

        // A definition that needed nothing is returned without a version stamp, so an unversioned
        // current definition stays unversioned.
        if (!changed_) return upgraded;
        // An upgraded definition says which version it now is, first.
        json stamped = {{"schema_version", GRAPH_SCHEMA_VERSION}};
        for (auto it = upgraded.begin(); it != upgraded.end(); ++it) {
            if (it.key() != "schema_version") stamped[it.key()] = std::move(it.value());
        }
        return stamped;
    }

private:
    // Version 0 is the legacy language; later versions are refused, never half read.
    static std::int64_t check_version(const json& version) {
        // Non-integers (even 1.0), negative versions and versions above the current one are
        // refused before anything is read.
        if (!version.is_number_integer() || version.get<std::int64_t>() < 0 ||
            version.get<std::int64_t>() > GRAPH_SCHEMA_VERSION) {
            refuse("$.schema_version", "unsupported schema version " + version.dump() + " (this engine reads versions 0 to " +
                                           std::to_string(GRAPH_SCHEMA_VERSION) + ")");
        }
        return version.get<std::int64_t>();
    }

    // Copies an object's members in order: current members and annotations as
    // they are, legacy spellings under their current names (when that name is a
    // member of this object and not taken already), anything else as an
    // annotation in place.
    json members(const json& object, const std::string& path, Names known, Renames renames) {
        json out = json::object();
        for (const auto& [name, value] : object.items()) {
            // An annotation already in the input is kept under its own name, like a current
            // member.
            if (contains(known, name) || is_annotation(name)) {
                out[name] = value;
                continue;
            }
            // Any other member, renamed or annotated, counts as a change.
            changed_ = true;
            const std::string_view* current = nullptr;
            for (const auto& [legacy, to] : renames) {
                if (legacy == name) current = &to;
            }
            // A rename applies only when its target belongs to this object and the input lacks it.
            // An edge with both "source" and "from" keeps "source" as "x-upgraded-source", and a
            // conditional edge's "target" is annotated because "to" is not among its members.
            if (current != nullptr && contains(known, *current) && !object.contains(*current)) {
                out[std::string(*current)] = value;
                continue;
            }
            const std::string annotation = annotation_for(name);
            // Input with both "foo" and "x-upgraded-foo" would put two values on one key. The
            // check reads the input, not the output, so it refuses whichever of the two comes
            // first.
            if (object.contains(annotation)) {
                refuse(path + "." + core::printable(name), "cannot keep this member: " + core::quote(annotation) +
                       " is already taken");
            }
            out[annotation] = value;
        }
        return out;
    }

    // A list of {"name": ..., ...} objects (or of bare names) becomes an object
    // keyed by name, in list order.
    json keyed_by_name(const json& list, const std::string& path, const char* what, bool bare_names) {
        // Turning a list into an object is always a change, even for an empty list.
        changed_ = true;
        json out = json::object();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            const json& entry = list[i];
            std::string name;
            json rest = json::object();
            // Bare names are accepted only where the caller allows them (channels). A bare channel
            // gets an empty object as its spec.
            if (bare_names && entry.is_string()) {
                name = entry.get<std::string>();
            } else if (entry.is_object() && member(entry, "name").is_string()) {
                name = entry["name"].get<std::string>();
                for (const auto& [key, value] : entry.items()) {
                    if (key != "name") rest[key] = value;
                }
            } else {
                refuse(at, std::string("a listed ") + what + " needs a string \"name\"");
            }
            // The refusal points at the second listing of the name.
            if (out.contains(name)) refuse(at, std::string(what) + " " + core::quote(name) + " is listed twice");
            out[name] = std::move(rest);
        }
        return out;
    }

    json channels(const json& declared) {
        // A value that is neither a list nor an object passes through untouched, and the compiler
        // reports it.
        json keyed = declared.is_array() ? keyed_by_name(declared, "$.channels", "channel", true) : declared;
        if (!keyed.is_object()) return keyed;  // not readable as channels: the compiler says so
        for (auto it = keyed.begin(); it != keyed.end(); ++it) {
            // Channel specs that are not objects are left as they are.
            if (it->is_object()) *it = members(*it, "$.channels." + core::printable(it.key()), kChannelMembers, {});
        }
        return keyed;
    }

    json nodes(const json& declared) {
        json keyed = declared.is_array() ? keyed_by_name(declared, "$.nodes", "node", false) : declared;
        if (!keyed.is_object()) return keyed;
        for (auto it = keyed.begin(); it != keyed.end(); ++it) {
            if (!it->is_object()) continue;
            const std::string path = "$.nodes." + core::printable(it.key());
            json spec = members(*it, path, kNodeMembers, {});
            if (spec.contains("retry_policy")) spec["retry_policy"] = retry_policy(spec["retry_policy"], path + ".retry_policy");
            *it = std::move(spec);
        }
        return keyed;
    }

    json edges(const json& declared) {
        // A non-list "edges" passes through here; add_entry_and_finish_edges refuses it only when
        // it must add edges.
        if (!declared.is_array()) return declared;
        json out = json::array();
        for (std::size_t i = 0; i < declared.size(); ++i) out.push_back(edge(declared[i], "$.edges[" + std::to_string(i) + "]"));
        return out;
    }

    json edge(const json& legacy, const std::string& path) {
        if (!legacy.is_object()) return legacy;
        // Whether an edge is conditional is judged from the input, before any renames.
        const bool conditional = legacy.contains("condition");
        json out = members(legacy, path, conditional ? Names(kConditionalEdgeMembers) : Names(kPlainEdgeMembers), kEdgeRenames);
        const auto found = out.find("routes");
        // The routes are looked up after the renames, so a legacy "path_map" list is handled too.
        // For example ["a","b"] becomes {"a":"a","b":"b"}, and a target listed twice ends up as
        // one key.
        if (conditional && found != out.end() && found->is_array()) {
            // A list of targets: each target is its own route key.
            changed_ = true;
            json& routes = *found;
            json keyed = json::object();
            for (std::size_t i = 0; i < routes.size(); ++i) {
                if (!routes[i].is_string()) refuse(path + ".routes[" + std::to_string(i) + "]", "a route target must be a string");
                keyed[routes[i].get<std::string>()] = routes[i];
            }
            routes = std::move(keyed);
        }
        return out;
    }

    json retry_policy(const json& policy, const std::string& path) {
        return policy.is_object() ? members(policy, path, kRetryPolicyMembers, {}) : policy;
    }

    // entry_point and finish_point (kept as annotations by members()) become
    // edges from __start__ and to __end__, unless the definition has them already.
    void add_entry_and_finish_edges(const json& legacy, json& upgraded) {
        std::vector<json> first;
        std::vector<json> last;
        if (legacy.contains("entry_point")) {
            const json& entry = legacy["entry_point"];
            if (!entry.is_string()) refuse("$.entry_point", "must be a node name");
            first.push_back(json{{"from", START_NODE}, {"to", entry}});
        }
        if (legacy.contains("finish_point")) {
            const json& finish = legacy["finish_point"];
            // A single name is wrapped into a one-element list, so both forms go through the same
            // loop.
            const json names = finish.is_string() ? json::array({finish}) : finish;
            if (!names.is_array()) refuse("$.finish_point", "must be a node name or a list of them");
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (!names[i].is_string()) refuse("$.finish_point[" + std::to_string(i) + "]", "must be a node name");
                last.push_back(json{{"from", names[i]}, {"to", END_NODE}});
            }
        }
        // Without either member the edges are left exactly as edges() made them.
        if (first.empty() && last.empty()) return;
        json& edges = upgraded["edges"];
        // When the definition had no "edges", operator[] has just created it as null.
        if (edges.is_null()) edges = json::array();
        if (!edges.is_array()) refuse("$.edges", std::string("must be a list, not ") + edges.type_name());
        // Edges are compared as whole JSON values. An identical edge already in the definition is
        // not added again, and a finish point listed twice adds its edge only once.
        const auto present = [&](const json& edge) {
            for (const json& existing : edges) {
                if (existing == edge) return true;
            }
            return false;
        };
        json merged = json::array();
        for (json& edge : first) {
            if (!present(edge)) merged.push_back(std::move(edge));
        }
        // The entry edge goes before the existing edges and the finish edges go after them.
        merged.insert(merged.end(), edges.begin(), edges.end());
        edges = std::move(merged);
        for (json& edge : last) {
            if (!present(edge)) edges.push_back(std::move(edge));
        }
    }

    // Set by any rewrite. It decides whether the result is stamped with the current schema
    // version.
    bool changed_ = false;
};

}  // namespace

// A new Upgrade is made for each call, so changed_ starts false every time.
json GraphCompiler::upgrade_to_latest(const json& definition) { return Upgrade().definition(definition); }

}  // namespace tovaline::graph
