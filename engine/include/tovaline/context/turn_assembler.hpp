#pragma once
// Builds the request of one provider turn from a context epoch: the epoch's
// raw history (read from the owner's feed and checked against the epoch's
// window digest), its artifacts, and the caller's own messages, fitted to an
// input-token budget, with a ContextAssemblyReceipt that records what went in.
//
// Request order: the history that fits, oldest first, then the caller's
// messages; each artifact becomes a "system" message (its content when that is
// a string, else the content's canonical JSON) placed right before or right
// after the latest "user" message (at the end when there is none), in the
// epoch's order.
//
// Budget (0: none). The mandatory part is the caller's messages and tools plus
// every mandatory artifact (marked required, a required skill, a hard
// constraint, or named by the assembler's requirements); when it alone exceeds
// the budget, assemble throws ContextBudgetBlocked with both numbers. Otherwise
// optional context is dropped until the estimate fits: the oldest history
// first, then optional artifacts, lowest priority first (the later in the
// epoch first among equals).
//
// Token estimate, deterministic: per message 4 + ceil(bytes / 4), the bytes of
// its role, content, tool call id, tool name, tool calls (id, name, arguments)
// and image URLs; per tool 4 + ceil(bytes / 4) of its name, description and
// parameter schema's JSON text.

#include <cstdint>
#include <string>
#include <vector>

#include "tovaline/context/assembly_receipt.hpp"
#include "tovaline/context/completion_request.hpp"
#include "tovaline/context/context_epoch.hpp"
#include "tovaline/context/context_requirements.hpp"
#include "tovaline/context/context_store.hpp"

namespace tovaline::context {

struct AssembledTurn {
    CompletionRequest request;
    ContextAssemblyReceipt receipt;
};

class RuntimeTurnAssembler {
public:
    // The store must outlive the assembler.
    explicit RuntimeTurnAssembler(ContextStore& store, std::vector<std::string> static_required_skill_artifact_ids = {},
                                  std::uint64_t max_input_tokens = 0);
    RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens, RuntimeContextRequirements requirements);

    // std::invalid_argument for an epoch whose window is not a stretch of the
    // owner's feed or whose digest no longer matches it, or that lacks a
    // required artifact; std::runtime_error for an artifact of the epoch that
    // the store does not hold for the owner; ContextBudgetBlocked as above.
    // The request's stream flag and callback are handed on unchanged.
    AssembledTurn assemble(std::string owner_id, const ContextEpoch& epoch, CompletionRequest request) const;

    static std::uint64_t estimate_input_tokens(const model::CompletionParams& params);

private:
    ContextStore& store_;
    std::uint64_t max_input_tokens_;
    RuntimeContextRequirements requirements_;  // static required skills folded in
};

// The digest of a request as a provider sees it (model, messages, tools,
// temperature, max_tokens, provider options): an assembly receipt's
// normalized_request_digest.
std::string normalized_request_digest(const model::CompletionParams& params);

}  // namespace tovaline::context
