#pragma once
// Checks shared by the receipts that are judged against their context epoch and
// artifacts. Each throws std::invalid_argument naming the receipt and member.

#include <string>
#include <string_view>
#include <vector>

#include "tovaline/context/context_artifact.hpp"
#include "tovaline/context/context_epoch.hpp"

namespace tovaline::context::detail {

// An artifact that no transform may lose and no budget may drop: marked
// required, a required skill or a hard constraint.
bool required_by_kind(const ContextArtifact& artifact);

bool epoch_names(const ContextEpoch& epoch, std::string_view artifact_id);

// "sha256:" followed by 64 lowercase hex digits.
void check_digest(std::string_view where, std::string_view member, std::string_view value);

void check_unique(std::string_view where, std::string_view member, const std::vector<std::string>& ids);

void check_epoch(std::string_view where, std::string_view member, const std::string& epoch_id,
                 const ContextEpoch& epoch);

// The list holds exactly the artifacts `ids` names, in that order.
void check_listed(std::string_view where, std::string_view member, const std::vector<std::string>& ids,
                  const std::vector<ContextArtifact>& artifacts);

// Every id is one of the epoch's artifacts.
void check_in_epoch(std::string_view where, std::string_view member, const std::vector<std::string>& ids,
                    const ContextEpoch& epoch);

// Every id of `part` is also one of `whole`.
void check_subset(std::string_view where, std::string_view member, const std::vector<std::string>& part,
                  std::string_view whole_member, const std::vector<std::string>& whole);

}  // namespace tovaline::context::detail
