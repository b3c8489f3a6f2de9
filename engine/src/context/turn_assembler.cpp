/*
 * Assembles one model request for an owner from a context epoch: the epoch's raw history window,
 * read from the store and digest-checked, and its artifacts, each turned into a system message.
 * Token costs are estimated from byte counts. The epoch's mandatory context, the caller's messages
 * and tools, and the stretch of history those messages depend on must fit max_input_tokens, or
 * ContextBudgetBlocked is thrown. Optional context is then dropped by fit_budget, history from the
 * oldest end first and artifacts by priority, without parting a tool call from its result. The
 * kept history and the caller's messages are joined, artifacts are placed around the latest user
 * message, and the result is sealed into a ContextAssemblyReceipt holding digests of the final
 * request.
 */
#include "tovaline/context/turn_assembler.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "history_feeds.hpp"
#include "message_body.hpp"
#include "receipt_checks.hpp"
#include "tovaline/context/errors.hpp"
#include "tovaline/core/canonical_record.hpp"
#include "tovaline/core/message_text.hpp"

namespace tovaline::context {
namespace {

// Roughly one token per four bytes, rounded up, plus a flat 4 per item. For example, 10 bytes give
// 4 + 13/4 = 4 + 3 = 7, and an empty item still costs 4.
std::uint64_t text_tokens(std::uint64_t bytes) { return 4 + (bytes + 3) / 4; }

std::uint64_t message_tokens(const model::ChatMessage& message) {
    // The byte lengths of every text part of the message, tool calls and image URLs included, are
    // summed and priced as one item.
    std::uint64_t bytes = message.role.size() + message.content.size() + message.tool_call_id.size() +
                          message.tool_name.size();
    for (const model::ToolCall& call : message.tool_calls) bytes += call.id.size() + call.name.size() + call.arguments.size();
    for (const std::string& url : message.image_urls) bytes += url.size();
    return text_tokens(bytes);
}

std::uint64_t tool_tokens(const model::ChatTool& tool) {
    // A null parameter schema adds nothing; any other schema counts by the length of its JSON
    // dump.
    const std::uint64_t schema = tool.parameters.is_null() ? 0 : tool.parameters.dump().size();
    return text_tokens(tool.name.size() + tool.description.size() + schema);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// One artifact of the epoch on its way into the request.
struct Candidate {
    ContextArtifact artifact;
    // The artifact's position among the epoch's distinct artifacts. It keeps the epoch's order
    // when placing and breaks priority ties when dropping.
    std::size_t epoch_index;
    // A mandatory artifact is never dropped for the budget and counts toward the mandatory tokens.
    bool mandatory;
    // A skill is reported in the receipt's required_skill_artifact_ids.
    bool skill;
    std::uint64_t tokens;
    // The system message the artifact becomes; it is moved out when the artifact is placed.
    model::ChatMessage message;
    // fit_budget clears this flag when it drops the artifact for the budget.
    bool kept = true;
};

model::ChatMessage artifact_message(const ContextArtifact& artifact) {
    model::ChatMessage message;
    message.role = "system";
    const json content = artifact.content();
    // String content goes in verbatim; any other JSON is written as canonical JSON text.
    message.content = content.is_string() ? content.get<std::string>() : core::canonical_json(content);
    return message;
}

// The digest of the value's canonical JSON text, used for both digests the receipt carries.
std::string digest_of(const json& value) { return core::sha256_digest(core::canonical_json(value)); }

json tools_body(const std::vector<model::ChatTool>& tools) {
    json body = json::array();
    for (const model::ChatTool& tool : tools) {
        // Only the name, description and parameters enter the normalized request, in the caller's
        // tool order.
        body.push_back({{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}});
    }
    return body;
}

// The epoch's raw history: hydrating the range the epoch names checks its digest.
std::vector<RuntimeHistoryRecord> epoch_history(ContextStore& store, const std::string& owner_id,
                                                const ContextEpoch& epoch, const std::string& where) {
    try {
        const ContextStoreFeed feed{owner_id, epoch.feed_id()};
        return detail::parse_hydrated(store.hydrate_history(
            detail::range_for(feed, epoch.raw_from_sequence(), epoch.raw_through_sequence(), epoch.raw_window_digest())));
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(where + ": the epoch's history window does not hold: " + e.what());
    }
}

// The epoch's artifacts, each once, in its order, judged against the requirements.
std::vector<Candidate> epoch_artifacts(ContextStore& store, const std::string& owner_id, const ContextEpoch& epoch,
                                       const RuntimeContextRequirements& requirements, const std::string& where) {
    // Every id the requirements name must appear in the epoch; the store is not consulted for this
    // check.
    for (const auto* ids : {&requirements.required_artifact_ids, &requirements.required_skill_artifact_ids}) {
        for (const std::string& id : *ids) {
            if (!detail::epoch_names(epoch, id)) {
                throw std::invalid_argument(where + ": the epoch lacks the required artifact " + core::quote(id));
            }
        }
    }
    std::vector<Candidate> candidates;
    std::unordered_set<std::string> seen;
    for (const std::string& id : epoch.artifact_ids()) {
        // An id listed twice in the epoch yields one candidate, at its first position.
        if (!seen.insert(id).second) continue;
        std::optional<ContextArtifact> artifact = store.get_artifact(owner_id, id);
        if (!artifact) throw std::runtime_error(where + ": the store holds no artifact " + core::quote(id));
        // A skill is mandatory, and so is any artifact that the requirements list or whose kind
        // makes it required, whatever its priority.
        const bool skill = artifact->kind() == ContextArtifactKind::RequiredSkill ||
                           contains(requirements.required_skill_artifact_ids, id);
        const bool mandatory =
            skill || detail::required_by_kind(*artifact) || contains(requirements.required_artifact_ids, id);
        model::ChatMessage message = artifact_message(*artifact);
        const std::uint64_t tokens = message_tokens(message);
        // epoch_index is taken from candidates.size() before the push, so it counts distinct
        // artifacts rather than positions in artifact_ids.
        candidates.push_back({std::move(*artifact), candidates.size(), mandatory, skill, tokens, std::move(message)});
    }
    return candidates;
}

// Where the kept history may start without parting a tool call from its
// results: at index `c` unless a later record, or one of the caller's own
// messages, answers a call made before `c`. Chat services refuse a result whose
// call is missing. Index 0 (all kept) and history.size() (none kept, unless the
// caller answers a call of the history) are judged too.
std::vector<bool> whole_tool_exchanges_from(const std::vector<RuntimeHistoryRecord>& history,
                                            const std::vector<model::ChatMessage>& caller_messages) {
    const std::size_t size = history.size();
    // If several records make a call with the same id, the latest one is kept.
    std::unordered_map<std::string, std::size_t> made_at;  // tool call id -> the record that made it
    std::vector<std::size_t> earliest_call_answered(size + 1, size);  // by the records from i on, and the caller
    // Gives the index of the record that made the call a tool message answers. A message that is
    // no tool result, or whose call is not recorded, gives size, which sets no limit.
    const auto answered = [&made_at, size](const model::ChatMessage& message) {
        if (message.role != "tool") return size;
        const auto call = made_at.find(message.tool_call_id);
        return call == made_at.end() ? size : call->second;
    };
    std::vector<std::size_t> answers(size, size);
    for (std::size_t i = 0; i < size; ++i) {
        const model::ChatMessage& message = history[i].message();
        // answered runs before this record's own calls are recorded, so a record can only answer
        // calls made by earlier records.
        answers[i] = answered(message);
        for (const model::ToolCall& call : message.tool_calls) made_at[call.id] = i;
    }
    // The caller's messages are judged after the loop, so their tool results may answer a call
    // made anywhere in the history.
    for (const model::ChatMessage& message : caller_messages) {
        earliest_call_answered[size] = std::min(earliest_call_answered[size], answered(message));
    }
    // earliest_call_answered[i] is the smallest maker index answered from record i on, the
    // caller's messages included.
    for (std::size_t i = size; i-- > 0;) earliest_call_answered[i] = std::min(earliest_call_answered[i + 1], answers[i]);
    std::vector<bool> can_start(size + 1);
    // Example: user, assistant calling A, tool answering A, assistant gives answers {4,4,1,4} and
    // earliest {1,1,1,4,4}, so can_start is true, true, false, true, true. Starting at 2 would
    // keep A's result without its call. can_start[0] is always true.
    for (std::size_t c = 0; c <= size; ++c) can_start[c] = earliest_call_answered[c] >= c;
    return can_start;
}

// Drops optional context until `total` fits the budget: the oldest history
// first (never past `droppable` records, and never stopping inside a tool
// exchange), then optional artifacts, lowest priority first (the later in the
// epoch first among equals). Returns how many history records went.
std::size_t fit_budget(std::uint64_t budget, std::uint64_t total, const std::vector<std::uint64_t>& history_tokens,
                       std::size_t droppable, const std::vector<bool>& can_start, std::vector<Candidate>& candidates) {
    std::size_t dropped = 0;
    // History goes before any artifact. The loop keeps dropping while over budget, and also past
    // the point of fitting until it reaches a start that can_start allows. It never passes
    // droppable, where can_start is true.
    for (; dropped < droppable && (total > budget || !can_start[dropped]); ++dropped) total -= history_tokens[dropped];
    std::vector<Candidate*> optional;
    for (Candidate& candidate : candidates) {
        if (!candidate.mandatory) optional.push_back(&candidate);
    }
    // Lower priority sorts first, and among equal priorities the later epoch position sorts first,
    // so it is dropped first.
    std::sort(optional.begin(), optional.end(), [](const Candidate* a, const Candidate* b) {
        if (a->artifact.priority() != b->artifact.priority()) return a->artifact.priority() < b->artifact.priority();
        return a->epoch_index > b->epoch_index;
    });
    // Dropping stops as soon as the total fits, so higher-priority optional artifacts survive when
    // dropping lower ones was enough.
    for (auto it = optional.begin(); total > budget && it != optional.end(); ++it) {
        (*it)->kept = false;
        total -= (*it)->tokens;
    }
    return dropped;
}

// The conversation with the kept artifacts around its latest user message (at
// the end when it has none), each placement group in the epoch's order. Records
// the artifacts that went in on `data` and `used`.
std::vector<model::ChatMessage> place_artifacts(std::vector<model::ChatMessage> conversation,
                                                std::vector<Candidate>& candidates, ContextAssemblyReceiptData& data,
                                                std::vector<ContextArtifact>& used) {
    // placed[0] and placed[1] are filled by casting each placement to int.
    std::vector<model::ChatMessage> placed[2];  // indexed by ContextPlacement
    for (const ContextPlacement placement : {ContextPlacement::BeforeLatestUser, ContextPlacement::AfterLatestUser}) {
        for (Candidate& candidate : candidates) {
            if (!candidate.kept || candidate.artifact.placement() != placement) continue;
            placed[static_cast<int>(placement)].push_back(std::move(candidate.message));
            // data.artifact_ids and used list the before-group first and then the after-group,
            // each in epoch order, so the two groups may interleave differently from the epoch.
            data.artifact_ids.push_back(candidate.artifact.id());
            if (candidate.skill) data.required_skill_artifact_ids.push_back(candidate.artifact.id());
            used.push_back(candidate.artifact);
        }
    }
    // With no user message, latest_user stays at the end and split equals end, so both groups
    // follow the whole conversation, before-group first.
    std::size_t latest_user = conversation.size();
    for (std::size_t i = conversation.size(); i-- > 0;) {
        if (conversation[i].role == "user") {
            latest_user = i;
            break;
        }
    }
    const auto take = [](std::vector<model::ChatMessage>& into, auto first, auto last) {
        into.insert(into.end(), std::make_move_iterator(first), std::make_move_iterator(last));
    };
    const auto split = conversation.begin() + static_cast<std::ptrdiff_t>(latest_user);
    std::vector<model::ChatMessage> messages;
    messages.reserve(conversation.size() + placed[0].size() + placed[1].size());
    // Example: [u1, a1, u2, a2] with one artifact B placed before and one artifact A placed after
    // the latest user becomes [u1, a1, B, u2, A, a2].
    take(messages, conversation.begin(), split);
    take(messages, placed[0].begin(), placed[0].end());
    if (split != conversation.end()) messages.push_back(std::move(*split));
    take(messages, placed[1].begin(), placed[1].end());
    if (split != conversation.end()) take(messages, split + 1, conversation.end());
    return messages;
}

json message_window(const model::CompletionParams& params) {
    json window = json::array();
    for (const model::ChatMessage& message : params.messages) window.push_back(detail::message_body(message));
    return window;
}

// Only the model, messages, tools, temperature, max_tokens and provider_options enter the
// normalized request and hence its digest.
json normalized_request(const model::CompletionParams& params, json window) {
    return json{{"model", params.model},
                {"messages", std::move(window)},
                {"tools", tools_body(params.tools)},
                {"temperature", params.temperature},
                {"max_tokens", params.max_tokens},
                {"provider_options", params.provider_options}};
}

// The two digests: of the assembled messages, and of the request as a provider sees it.
void digest_request(const model::CompletionParams& params, ContextAssemblyReceiptData& data) {
    json window = message_window(params);
    data.message_window_digest = digest_of(window);
    // The window is built once and moved into the normalized request, so both digests cover the
    // same message bodies.
    data.normalized_request_digest = digest_of(normalized_request(params, std::move(window)));
}

}  // namespace

// requirements_ starts with the static skill ids only; its list of required artifacts stays empty.
RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store, std::vector<std::string> static_required_skill_artifact_ids,
                                           std::uint64_t max_input_tokens)
    : store_(store), max_input_tokens_(max_input_tokens) {
    requirements_.required_skill_artifact_ids = std::move(static_required_skill_artifact_ids);
}

RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens,
                                           RuntimeContextRequirements requirements)
    : store_(store), max_input_tokens_(max_input_tokens), requirements_(std::move(requirements)) {}

// Every message and every tool of the request is counted. This gives the caller's share of the
// mandatory total, and later the estimate for the assembled request.
std::uint64_t RuntimeTurnAssembler::estimate_input_tokens(const model::CompletionParams& params) {
    std::uint64_t tokens = 0;
    for (const model::ChatMessage& message : params.messages) tokens += message_tokens(message);
    for (const model::ChatTool& tool : params.tools) tokens += tool_tokens(tool);
    return tokens;
}

AssembledTurn RuntimeTurnAssembler::assemble(std::string owner_id, const ContextEpoch& epoch,
                                             CompletionRequest request) const {
    // This location is appended to every error the assembly throws.
    const std::string where = "assemble (owner " + core::quote(owner_id) + ", epoch " + core::quote(epoch.id()) + ")";
    const std::vector<RuntimeHistoryRecord> history = epoch_history(store_, owner_id, epoch, where);
    std::vector<Candidate> candidates = epoch_artifacts(store_, owner_id, epoch, requirements_, where);

    // The budget: the mandatory part must fit; optional context goes until the rest does.
    model::CompletionParams& params = request.params;
    // The caller's own messages and tools always count as mandatory.
    std::uint64_t mandatory_tokens = estimate_input_tokens(params);
    std::uint64_t optional_tokens = 0;
    for (const Candidate& candidate : candidates) {
        (candidate.mandatory ? mandatory_tokens : optional_tokens) += candidate.tokens;
    }
    // The history from the last place it may start before the caller's own
    // messages is mandatory too: those answer tool calls made there.
    const std::vector<bool> can_start = whole_tool_exchanges_from(history, params.messages);
    std::size_t droppable = history.size();
    while (!can_start[droppable]) --droppable;
    std::vector<std::uint64_t> history_tokens;
    for (const RuntimeHistoryRecord& record : history) {
        history_tokens.push_back(message_tokens(record.message()));
        (history_tokens.size() > droppable ? mandatory_tokens : optional_tokens) += history_tokens.back();
    }
    std::size_t first_kept = 0;
    // A budget of 0 means no budget: nothing is checked or dropped, and all history is kept.
    if (max_input_tokens_ != 0) {
        if (mandatory_tokens > max_input_tokens_) {
            throw ContextBudgetBlocked("context budget blocked: the mandatory context needs " +
                                       std::to_string(mandatory_tokens) + " input tokens, above the budget of " +
                                       std::to_string(max_input_tokens_) + " (" + where + ")");
        }
        // fit_budget returns how many records it dropped from the front, which is where the kept
        // history begins.
        first_kept = fit_budget(max_input_tokens_, mandatory_tokens + optional_tokens, history_tokens, droppable, can_start,
                                candidates);
    }

    // The request: kept history, the caller's messages, the artifacts placed among them.
    std::vector<model::ChatMessage> conversation;
    conversation.reserve(history.size() - first_kept + params.messages.size());
    for (std::size_t i = first_kept; i < history.size(); ++i) conversation.push_back(history[i].message());
    for (model::ChatMessage& message : params.messages) conversation.push_back(std::move(message));
    ContextAssemblyReceiptData data;
    std::vector<ContextArtifact> used;
    // params.messages is replaced by the placed conversation, into which the caller's messages
    // were already moved.
    params.messages = place_artifacts(std::move(conversation), candidates, data, used);

    data.context_epoch_id = epoch.id();
    // The digests are taken on the final messages, after placement, so they describe what is sent.
    digest_request(params, data);
    // The raw range is set only when some history is kept; with none kept, those fields keep their
    // defaults.
    if (first_kept < history.size()) {
        data.raw_from_sequence = history[first_kept].sequence();
        data.raw_through_sequence = history.back().sequence();
    }
    // The estimate covers the assembled request, while mandatory_input_tokens is the total
    // computed before anything was dropped.
    data.estimated_input_tokens = estimate_input_tokens(params);
    data.mandatory_input_tokens = mandatory_tokens;
    // The receipt is created from the epoch and from only the artifacts actually placed.
    ContextAssemblyReceipt receipt = ContextAssemblyReceipt::create(std::move(data), epoch, used);
    return {std::move(request), std::move(receipt)};
}

// Computes the normalized request digest for the given params the same way digest_request records
// it in the receipt.
std::string normalized_request_digest(const model::CompletionParams& params) {
    return digest_of(normalized_request(params, message_window(params)));
}

}  // namespace tovaline::context
