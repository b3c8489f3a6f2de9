/*
 * Provides checks shared by receipts that name an epoch and artifacts. Each failed check throws
 * std::invalid_argument through refuse, worded as "where: member what", so callers pass the
 * operation and field name that locate the fault. Membership is tested by linear search, so the
 * cost grows with the length of the lists.
 */
#include "receipt_checks.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "tovaline/core/message_text.hpp"

namespace tovaline::context::detail {
namespace {

[[noreturn]] void refuse(std::string_view where, std::string_view member, const std::string& what) {
    throw std::invalid_argument(std::string(where) + ": " + std::string(member) + " " + what);
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// An artifact counts as required when it is flagged as required, or whenever its kind is
// RequiredSkill or HardConstraint, even without the flag.
bool required_by_kind(const ContextArtifact& artifact) {
    return artifact.required() || artifact.kind() == ContextArtifactKind::RequiredSkill ||
           artifact.kind() == ContextArtifactKind::HardConstraint;
}

bool epoch_names(const ContextEpoch& epoch, std::string_view artifact_id) {
    return contains(epoch.artifact_ids(), artifact_id);
}

void check_digest(std::string_view where, std::string_view member, std::string_view value) {
    constexpr std::string_view kPrefix = "sha256:";
    // A valid value is exactly 71 characters: "sha256:" followed by 64 lowercase hex digits.
    // Uppercase digits, a different length, or another prefix are refused.
    const bool ok = value.size() == kPrefix.size() + 64 && value.starts_with(kPrefix) &&
                    std::all_of(value.begin() + kPrefix.size(), value.end(),
                                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!ok) refuse(where, member, "is not a digest (\"sha256:\" and 64 lowercase hex digits)");
}

void check_unique(std::string_view where, std::string_view member, const std::vector<std::string>& ids) {
    // The set holds views into `ids`, which stay valid for the whole loop. Only the first repeat
    // is reported: ["a","b","a"] names "a" twice.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
        if (!seen.insert(id).second) refuse(where, member, "names " + core::quote(id) + " twice");
    }
}

void check_epoch(std::string_view where, std::string_view member, const std::string& epoch_id,
                 const ContextEpoch& epoch) {
    if (epoch_id != epoch.id()) {
        refuse(where, member, core::quote(epoch_id) + " is not the given epoch " + core::quote(epoch.id()));
    }
}

void check_listed(std::string_view where, std::string_view member, const std::vector<std::string>& ids,
                  const std::vector<ContextArtifact>& artifacts) {
    // Both the count and the order must match. For example, ids ["x","y"] given with artifacts in
    // the order y, x fail at position 0.
    if (ids.size() != artifacts.size()) {
        refuse(where, member,
               "names " + std::to_string(ids.size()) + " artifacts, but " + std::to_string(artifacts.size()) +
                   " were given");
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != artifacts[i].id()) {
            refuse(where, member,
                   "names " + core::quote(ids[i]) + " at position " + std::to_string(i) + ", but the artifact given there is " +
                       core::quote(artifacts[i].id()));
        }
    }
}

void check_in_epoch(std::string_view where, std::string_view member, const std::vector<std::string>& ids,
                    const ContextEpoch& epoch) {
    for (const std::string& id : ids) {
        // Each id must appear in the epoch's artifact_ids; an empty list always passes.
        if (!epoch_names(epoch, id)) refuse(where, member, "names " + core::quote(id) + ", which the epoch does not");
    }
}

void check_subset(std::string_view where, std::string_view member, const std::vector<std::string>& part,
                  std::string_view whole_member, const std::vector<std::string>& whole) {
    // Each id in `part` must also be in `whole`. Duplicates in `part` are not refused here, and an
    // empty `part` always passes.
    for (const std::string& id : part) {
        if (!contains(whole, id)) {
            refuse(where, member, "names " + core::quote(id) + ", which is not in " + std::string(whole_member));
        }
    }
}

}  // namespace tovaline::context::detail
