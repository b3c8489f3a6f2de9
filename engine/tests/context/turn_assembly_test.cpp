// Assembling a provider turn from an epoch, as a C++ caller sees it: what goes
// into the request and in which order, what a budget drops first, what the
// receipt records, and which epochs are refused.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_records.hpp"
#include "temp_dir.hpp"
#include "tovaline/context/errors.hpp"
#include "tovaline/context/sqlite_context_store.hpp"
#include "tovaline/context/turn_assembler.hpp"
#include "tovaline/core/cancel_token.hpp"

using namespace tovaline;
using namespace tovaline::context;
using namespace tovaline::context::testing;

namespace {

// Assemble calls pass `"owner"` to match this feed's owner.
const ContextStoreFeed kFeed{"owner", "feed"};

// Builds a request with model `"m"` and the caller's messages; every other parameter keeps its
// default.
CompletionRequest asking(std::vector<model::ChatMessage> messages) {
    CompletionRequest request;
    request.params.model = "m";
    request.params.messages = std::move(messages);
    return request;
}

// Produces one `role:content` string per message. Tool calls are not shown, so a tool-calling
// assistant message with empty content appears as `assistant:`.
std::vector<std::string> contents(const CompletionRequest& request) {
    std::vector<std::string> out;
    for (const model::ChatMessage& message : request.params.messages) out.push_back(message.role + ":" + message.content);
    return out;
}

// Estimates one message alone in otherwise empty params. The budget tests subtract these values
// from a whole request's estimate as that message's share.
std::uint64_t tokens_of(const model::ChatMessage& message) {
    model::CompletionParams params;
    params.messages.push_back(message);
    return RuntimeTurnAssembler::estimate_input_tokens(params);
}

// A feed of three records and the artifacts placed around the latest user
// message, on a real SQLite file.
class TurnAssembly : public ::testing::Test {
protected:
    // The feed holds h1, h2 and h3, which the epochs here address as sequences 1 to 3.
    TurnAssembly() : store_((dir_.path() / "context.db").string()) {
        append(store_, kFeed, chat("user", "h1"));
        append(store_, kFeed, chat("assistant", "h2"));
        append(store_, kFeed, chat("user", "h3"));
    }

    // Stores the artifact under the feed's owner and returns it so tests can use its id.
    ContextArtifact stored(ContextArtifact made) {
        store_.put_artifact(kFeed.owner_id, made);
        return made;
    }

    // `dir_` is declared before `store_`, so the directory exists when the store opens its file.
    tovaline::testing::TempDir dir_;
    SQLiteContextStore store_;
};

// The latest user message is the caller's `ask`, not h3. BeforeLatestUser artifacts go just before
// it and AfterLatestUser ones just after it. Object content is rendered as canonical text with
// sorted keys.
TEST_F(TurnAssembly, HistoryThenCallerMessagesWithArtifactsAroundTheLatestUserMessage) {
    const ContextArtifact before = stored(artifact("before", ContextPlacement::BeforeLatestUser));
    const ContextArtifact after = stored(artifact(json{{"b", 2}, {"a", 1}}, ContextPlacement::AfterLatestUser));
    const ContextArtifact before_too = stored(artifact("before too", ContextPlacement::BeforeLatestUser));
    const ContextEpoch epoch = epoch_over(store_, kFeed, 1, 3, {after.id(), before.id(), before_too.id()});
    const RuntimeTurnAssembler assembler(store_);

    const AssembledTurn turn =
        assembler.assemble("owner", epoch, asking({chat("user", "ask"), chat("assistant", "thinking")}));
    const std::vector<std::string> expected = {"user:h1",         "assistant:h2", "user:h3",
                                               "system:before",   "system:before too",
                                               "user:ask",        "system:{\"a\":1,\"b\":2}",
                                               "assistant:thinking"};
    EXPECT_EQ(contents(turn.request), expected);
    // The receipt lists artifacts in the order they appear in the request, not in the epoch's
    // order (after, before, before_too).
    EXPECT_EQ(turn.receipt.artifact_ids(), (std::vector<std::string>{before.id(), before_too.id(), after.id()}));
    EXPECT_EQ(turn.receipt.context_epoch_id(), epoch.id());
    EXPECT_EQ(turn.receipt.raw_from_sequence(), 1U);
    EXPECT_EQ(turn.receipt.raw_through_sequence(), 3U);
    // The recorded digest and estimate match a recomputation from the final params.
    EXPECT_EQ(turn.receipt.normalized_request_digest(), normalized_request_digest(turn.request.params));
    EXPECT_EQ(turn.receipt.estimated_input_tokens(), RuntimeTurnAssembler::estimate_input_tokens(turn.request.params));
}

// With no user message, the artifact is appended at the end. The epoch 0 to 0 holds no history,
// and the receipt records that window.
TEST_F(TurnAssembly, WithoutAUserMessageArtifactsGoAtTheEnd) {
    const ContextArtifact note = stored(artifact("note"));
    const ContextEpoch epoch = epoch_over(store_, kFeed, 0, 0, {note.id()});
    const AssembledTurn turn = RuntimeTurnAssembler(store_).assemble("owner", epoch, asking({chat("system", "rules")}));
    EXPECT_EQ(contents(turn.request), (std::vector<std::string>{"system:rules", "system:note"}));
    EXPECT_EQ(turn.receipt.raw_from_sequence(), 0U);
    EXPECT_EQ(turn.receipt.raw_through_sequence(), 0U);
}

// Trimming order: the oldest history goes first, then the lowest-priority artifacts, later ones
// before earlier ones at equal priority. `must stay` survives every budget despite priority -9.
// `raw_from` follows the first kept history record and becomes 0 once none is left.
TEST_F(TurnAssembly, ABudgetDropsTheOldestHistoryFirstThenTheLeastImportantArtifacts) {
    const ContextArtifact low = stored(artifact("low priority", ContextPlacement::BeforeLatestUser, 1));
    const ContextArtifact high = stored(artifact("high priority", ContextPlacement::BeforeLatestUser, 5));
    const ContextArtifact low_later = stored(artifact("low, later", ContextPlacement::BeforeLatestUser, 1));
    const ContextArtifact must = stored(artifact("must stay", ContextPlacement::BeforeLatestUser, -9, true));
    const ContextEpoch epoch = epoch_over(store_, kFeed, 1, 3, {low.id(), high.id(), low_later.id(), must.id()});
    const CompletionRequest request = asking({chat("user", "ask")});
    const std::uint64_t everything =
        RuntimeTurnAssembler(store_).assemble("owner", epoch, request).receipt.estimated_input_tokens();
    const std::uint64_t history = tokens_of(chat("user", "h1")) + tokens_of(chat("assistant", "h2")) +
                                  tokens_of(chat("user", "h3"));

    struct Case {
        std::uint64_t budget;
        std::vector<std::string> kept;
        std::uint64_t raw_from;
    };
    const Case cases[] = {
        {everything, {"user:h1", "assistant:h2", "user:h3", "system:low priority", "system:high priority",
                      "system:low, later", "system:must stay", "user:ask"}, 1},
        {everything - 1, {"assistant:h2", "user:h3", "system:low priority", "system:high priority",
                          "system:low, later", "system:must stay", "user:ask"}, 2},
        // All history gone, then the later of the two lowest priorities.
        {everything - history, {"system:low priority", "system:high priority", "system:low, later",
                                "system:must stay", "user:ask"}, 0},
        {everything - history - 1, {"system:low priority", "system:high priority", "system:must stay", "user:ask"}, 0},
        {everything - history - tokens_of(chat("system", "low, later")) - 1,
         {"system:high priority", "system:must stay", "user:ask"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("budget " + std::to_string(c.budget));
        // The empty braces name no required skills; only the budget changes between cases.
        const AssembledTurn turn = RuntimeTurnAssembler(store_, {}, c.budget).assemble("owner", epoch, request);
        EXPECT_EQ(contents(turn.request), c.kept);
        EXPECT_LE(turn.receipt.estimated_input_tokens(), c.budget);
        EXPECT_EQ(turn.receipt.raw_from_sequence(), c.raw_from);
    }
}

// The budget is one token short after dropping the question. The next oldest record is the call,
// and dropping it without its result would part the pair, so the result goes too and only
// `user:next` remains.
TEST_F(TurnAssembly, ABudgetNeverPartsAToolCallFromItsResult) {
    const ContextStoreFeed feed{"owner", "tools"};
    model::ChatMessage call = chat("assistant", "");
    call.tool_calls.push_back(model::ToolCall{"c1", "lookup", "{}"});
    model::ChatMessage result = chat("tool", "42");
    result.tool_call_id = "c1";
    append(store_, feed, chat("user", "question"));
    append(store_, feed, call);
    append(store_, feed, result);
    const ContextEpoch epoch = epoch_over(store_, feed, 1, 3);
    const CompletionRequest request = asking({chat("user", "next")});
    const std::uint64_t everything =
        RuntimeTurnAssembler(store_).assemble("owner", epoch, request).receipt.estimated_input_tokens();
    // Enough to drop the question and the call, not the result: both go.
    const std::uint64_t budget = everything - tokens_of(chat("user", "question")) - 1;
    const AssembledTurn turn = RuntimeTurnAssembler(store_, {}, budget).assemble("owner", epoch, request);
    EXPECT_EQ(contents(turn.request), (std::vector<std::string>{"user:next"}));

    // A caller's message that answers the history's call keeps the call, whatever the budget.
    model::ChatMessage late_result = chat("tool", "late");
    late_result.tool_call_id = "c1";
    const ContextEpoch up_to_call = epoch_over(store_, feed, 1, 2);
    const CompletionRequest answering = asking({late_result});
    // Only the call and the caller's result are mandatory. The question is dropped at exactly this
    // budget, and one token less throws ContextBudgetBlocked.
    const std::uint64_t mandatory = tokens_of(call) + tokens_of(late_result);
    const AssembledTurn kept = RuntimeTurnAssembler(store_, {}, mandatory).assemble("owner", up_to_call, answering);
    EXPECT_EQ(contents(kept.request), (std::vector<std::string>{"assistant:", "tool:late"}));
    EXPECT_EQ(kept.receipt.mandatory_input_tokens(), mandatory);
    EXPECT_THROW(RuntimeTurnAssembler(store_, {}, mandatory - 1).assemble("owner", up_to_call, answering),
                 ContextBudgetBlocked);
}

// An artifact of kind RequiredSkill and one named in the assembler's skill list are both
// mandatory. With the budget set to the mandatory total, only the optional artifact is dropped.
TEST_F(TurnAssembly, RequiredSkillsAreMandatoryAndListedAsSuch) {
    const ContextArtifact skill = stored(artifact("skill", ContextPlacement::BeforeLatestUser, 0, false,
                                                  ContextArtifactKind::RequiredSkill));
    const ContextArtifact named = stored(artifact("named skill"));
    const ContextArtifact optional = stored(artifact("optional"));
    const ContextEpoch epoch = epoch_over(store_, kFeed, 0, 0, {skill.id(), named.id(), optional.id()});
    const CompletionRequest request = asking({chat("user", "ask")});
    const std::uint64_t mandatory =
        tokens_of(chat("user", "ask")) + tokens_of(chat("system", "skill")) + tokens_of(chat("system", "named skill"));
    const AssembledTurn turn = RuntimeTurnAssembler(store_, {named.id()}, mandatory).assemble("owner", epoch, request);
    EXPECT_EQ(contents(turn.request), (std::vector<std::string>{"system:skill", "system:named skill", "user:ask"}));
    // Both mandatory artifacts are listed as required skills in request order; the optional one is
    // not.
    EXPECT_EQ(turn.receipt.required_skill_artifact_ids(), (std::vector<std::string>{skill.id(), named.id()}));
    EXPECT_EQ(turn.receipt.mandatory_input_tokens(), mandatory);
}

// These epochs are refused with `invalid_argument`. One has a 1 to 2 window carrying the 1 to 3
// digest. One ends past the feed's last record at 3. One belongs to an owner other than the
// caller.
TEST_F(TurnAssembly, EpochsThatDoNotHoldAreRefused) {
    const ContextArtifact note = stored(artifact("note"));
    const ContextArtifact absent = artifact("never stored");
    const CompletionRequest request = asking({chat("user", "ask")});
    ContextEpochData wrong_digest;
    wrong_digest.feed_id = kFeed.feed_id;
    wrong_digest.raw_from_sequence = 1;
    wrong_digest.raw_through_sequence = 2;
    wrong_digest.raw_window_digest = store_.snapshot_history(kFeed, 1, 3).digest;
    ContextEpochData past_head = wrong_digest;
    past_head.raw_through_sequence = 4;

    EXPECT_THROW(RuntimeTurnAssembler(store_).assemble("owner", ContextEpoch::create(wrong_digest), request),
                 std::invalid_argument);
    EXPECT_THROW(RuntimeTurnAssembler(store_).assemble("owner", ContextEpoch::create(past_head), request),
                 std::invalid_argument);
    // The window is of this owner's feed, not another's.
    EXPECT_THROW(RuntimeTurnAssembler(store_).assemble("someone else", epoch_over(store_, kFeed, 1, 3), request),
                 std::invalid_argument);
    // An artifact the store does not hold is a failed operation, not a bad argument.
    const ContextEpoch missing = epoch_over(store_, kFeed, 0, 0, {absent.id()});
    // A hand-written try/catch requires `runtime_error` and fails explicitly on
    // `invalid_argument`. Any other exception escapes and gtest reports it.
    try {
        (void)RuntimeTurnAssembler(store_).assemble("owner", missing, request);
        FAIL() << "assembled an artifact the store does not hold";
    } catch (const std::invalid_argument&) {
        FAIL() << "reported as a bad argument";
    } catch (const std::runtime_error&) {
    }
    // A requirement the epoch does not meet.
    const RuntimeContextRequirements requirements{{absent.id()}, {}};
    EXPECT_THROW(RuntimeTurnAssembler(store_, 0, requirements)
                     .assemble("owner", epoch_over(store_, kFeed, 0, 0, {note.id()}), request),
                 std::invalid_argument);
}

// The estimate is 4 per item plus its bytes divided by 4, rounded up. `user` has 4 bytes, giving
// 4+1=5. `assistant` plus `id`, `name` and `{}` is 17 bytes, and ceil(17/4)=5, giving 9. The tool
// result is `tool`, `ok`, `c1` and `t`, 9 bytes, so 3.
TEST(TurnTokenEstimate, CountsFourPerItemAndAQuarterOfItsBytesRoundedUp) {
    model::ChatMessage call = chat("assistant", "");  // 9 bytes
    call.tool_calls.push_back(model::ToolCall{"id", "name", "{}"});  // 8 more
    model::ChatMessage with_image = chat("user", "");  // 4 bytes
    with_image.image_urls.push_back("http://x");  // 8 more
    model::ChatMessage tool_result = chat("tool", "ok");  // 6 bytes
    tool_result.tool_call_id = "c1";
    tool_result.tool_name = "t";  // 3 more
    const std::pair<model::ChatMessage, std::uint64_t> cases[] = {
        {chat("", ""), 4},           {chat("user", ""), 5},    {chat("user", "a"), 6},
        {chat("user", "abcd"), 6},   {call, 4 + 5},            {with_image, 4 + 3},
        {tool_result, 4 + 3},
    };
    for (const auto& [message, tokens] : cases) {
        SCOPED_TRACE(message.role + ":" + message.content);
        EXPECT_EQ(tokens_of(message), tokens);
    }
    model::CompletionParams with_tool;
    // The tool counts as an item of 4. Its name plus a 17-byte schema is 19 bytes, giving 5.
    with_tool.tools.push_back(model::ChatTool{"go", "", json{{"type", "object"}}});  // 2 + 17 bytes
    EXPECT_EQ(RuntimeTurnAssembler::estimate_input_tokens(with_tool), 4U + 5U);
    with_tool.tools[0].parameters = nullptr;  // no schema: no bytes
    EXPECT_EQ(RuntimeTurnAssembler::estimate_input_tokens(with_tool), 4U + 1U);
}

// The digest changes with each field a provider receives: model, messages, tools, temperature,
// max_tokens and provider_options. The timeout and cancel token leave it unchanged.
TEST(NormalizedRequestDigest, CoversWhatAProviderSeesAndNothingElse) {
    model::CompletionParams base;
    base.model = "m";
    base.messages.push_back(chat("user", "hi"));
    const std::string digest = normalized_request_digest(base);
    const std::pair<const char*, std::function<void(model::CompletionParams&)>> seen[] = {
        {"model", [](auto& p) { p.model = "n"; }},
        {"message", [](auto& p) { p.messages[0].content = "ho"; }},
        {"tool", [](auto& p) { p.tools.push_back(model::ChatTool{"t", "", nullptr}); }},
        {"temperature", [](auto& p) { p.temperature = 0.1F; }},
        {"max_tokens", [](auto& p) { p.max_tokens = 5; }},
        {"provider_options", [](auto& p) { p.provider_options = json{{"seed", 1}}; }},
    };
    // Each change is applied to a fresh copy of `base`, so each comparison differs in one field
    // only.
    for (const auto& [name, change] : seen) {
        SCOPED_TRACE(name);
        model::CompletionParams changed = base;
        change(changed);
        EXPECT_NE(normalized_request_digest(changed), digest);
    }
    model::CompletionParams unseen = base;
    unseen.timeout_seconds = 9;
    unseen.cancel_token = std::make_shared<core::CancelToken>();
    EXPECT_EQ(normalized_request_digest(unseen), digest);
}

}  // namespace
