// A provider call under the runtime context, as a C++ caller makes it: a
// dispatch id is sent at most once and its outcome journaled; the
// interposition controller refuses to call the provider unless active, and
// gives a run's call the same dispatch id when it is made again.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_records.hpp"
#include "temp_dir.hpp"
#include "tovaline/context/controlled_provider.hpp"
#include "tovaline/context/interposition_controller.hpp"
#include "tovaline/context/sqlite_context_store.hpp"
#include "tovaline/context/sqlite_dispatch_receipt_store.hpp"
#include "tovaline/context/turn_assembler.hpp"

using namespace tovaline;
using namespace tovaline::context;
using namespace tovaline::context::testing;

namespace {

// The owner and feed that the fixture seeds, and that every epoch below covers.
const ContextStoreFeed kFeed{"owner", "feed"};

// Answers "reply" (or throws when told to) and keeps what it was asked.
class RecordingProvider : public model::Provider {
public:
    asio::awaitable<model::ChatCompletion> invoke(const model::CompletionParams& params,
                                                  model::ChunkCallback on_chunk) override {
        // The call is recorded before the failure check, so a failed call still counts as asked.
        asked.push_back(params);
        if (fail) throw std::runtime_error("provider down");
        if (on_chunk) on_chunk("reply");
        model::ChatCompletion completion;
        completion.message = chat("assistant", "reply");
        completion.stop_reason = "stop";
        co_return completion;
    }
    std::string get_name() const override { return "recording"; }

    std::vector<model::CompletionParams> asked;
    bool fail = false;
};

// A context store with one history record and a dispatch journal, both in
// one real SQLite file, and a provider that records its calls.
class ControlledDispatch : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir_ exists before path() is used here. Both
    // stores open the same file.
    ControlledDispatch()
        : contexts_(std::make_shared<SQLiteContextStore>(path())),
          journal_(std::make_shared<SQLiteProviderDispatchReceiptStore>(path())),
          provider_(std::make_shared<RecordingProvider>()) {
        // One record puts the feed at sequence 1, which is what epochs over 1..1 need.
        append(*contexts_, kFeed, chat("user", "earlier"));
    }
    std::string path() const { return (dir_.path() / "context.db").string(); }

    AssembledTurn assembled(const std::string& text) const {
        CompletionRequest request;
        request.params.model = "m";
        request.params.messages.push_back(chat("user", text));
        // The assembler is built afresh with its defaults. Its epoch over record 1 puts "earlier"
        // in front of the new message.
        return RuntimeTurnAssembler(*contexts_).assemble("owner", epoch_over(*contexts_, kFeed, 1, 1), request);
    }

    tovaline::testing::TempDir dir_;
    std::shared_ptr<SQLiteContextStore> contexts_;
    std::shared_ptr<SQLiteProviderDispatchReceiptStore> journal_;
    std::shared_ptr<RecordingProvider> provider_;
};

TEST_F(ControlledDispatch, ADispatchIdIsSentOnceAndItsOutcomeSettled) {
    const ControlledProvider controlled(provider_, journal_, "binding");
    const AssembledTurn turn = assembled("ask");
    // The dispatch returns the provider's completion and journals the id as Succeeded.
    EXPECT_EQ(controlled.dispatch("d1", turn.receipt, turn.request).message.content, "reply");
    EXPECT_EQ(journal_->state("d1"), ProviderDispatchState::Succeeded);

    // Again, from this connection or from a process that reopened the file.
    EXPECT_THROW(controlled.dispatch("d1", turn.receipt, turn.request), std::runtime_error);
    // A new journal on the same file also refuses "d1", so the record of the send is kept in the
    // file and not per object.
    const ControlledProvider restarted(provider_, std::make_shared<SQLiteProviderDispatchReceiptStore>(path()),
                                       "binding");
    EXPECT_THROW(restarted.dispatch("d1", turn.receipt, turn.request), std::runtime_error);
    EXPECT_EQ(provider_->asked.size(), 1U);
}

TEST_F(ControlledDispatch, AProviderFailureIsSettledAsFailedAndRethrown) {
    const ControlledProvider controlled(provider_, journal_, "binding");
    const AssembledTurn turn = assembled("ask");
    provider_->fail = true;
    // The inner try checks the provider's own message, then rethrows so the outer check still sees
    // the type.
    EXPECT_THROW(
        {
            try {
                controlled.dispatch("d1", turn.receipt, turn.request);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "provider down");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(journal_->state("d1"), ProviderDispatchState::Failed);
    // A failed dispatch is still sent: the id is not sent again.
    provider_->fail = false;
    // Clearing the failure does not make "d1" sendable again.
    EXPECT_THROW(controlled.dispatch("d1", turn.receipt, turn.request), std::runtime_error);
    EXPECT_EQ(provider_->asked.size(), 1U);
}

TEST_F(ControlledDispatch, ARequestItsReceiptDoesNotNameIsNeitherJournaledNorSent) {
    const ControlledProvider controlled(provider_, journal_, "binding");
    const AssembledTurn turn = assembled("ask");
    CompletionRequest changed = turn.request;
    changed.params.messages.back().content = "something else";
    // A request altered after assembly no longer matches its receipt. That, or an empty dispatch
    // id, is refused before anything is journaled or sent.
    EXPECT_THROW(controlled.dispatch("d1", turn.receipt, changed), std::invalid_argument);
    EXPECT_THROW(controlled.dispatch("", turn.receipt, turn.request), std::invalid_argument);
    EXPECT_EQ(journal_->state("d1"), ProviderDispatchState::Missing);
    EXPECT_TRUE(provider_->asked.empty());
}

TEST_F(ControlledDispatch, ConstructionRefusesWhatItCannotWorkWithout) {
    EXPECT_THROW(ControlledProvider(nullptr, journal_, "binding"), std::invalid_argument);
    EXPECT_THROW(ControlledProvider(provider_, nullptr, "binding"), std::invalid_argument);
    EXPECT_THROW(ControlledProvider(provider_, journal_, ""), std::invalid_argument);
    // The controller also needs both the context store and the journal.
    EXPECT_THROW(RuntimeInterpositionController(provider_, nullptr, journal_, "binding"), std::invalid_argument);
    EXPECT_THROW(RuntimeInterpositionController(provider_, contexts_, nullptr, "binding"), std::invalid_argument);
}

class Interposition : public ControlledDispatch {
protected:
    Interposition() : controller_(provider_, contexts_, journal_, "binding") {}

    // Drives the controller's coroutine to completion on a private io_context. done.get() rethrows
    // any exception from the coroutine to the caller.
    model::ChatCompletion answer(const std::string& text, model::ProviderCallSite site) {
        model::CompletionParams params;
        params.model = "m";
        params.messages.push_back(chat("user", text));
        asio::io_context io;
        auto done = asio::co_spawn(io, controller_.answer(std::move(params), {}, std::move(site)), asio::use_future);
        io.run();
        return done.get();
    }

    static model::ProviderCallSite site(std::uint32_t task_ordinal = 0) {
        // Only the task ordinal varies; every other field of the call site is fixed.
        return {"run-1", "thread-1", 3, "llm", task_ordinal};
    }

    RuntimeInterpositionController controller_;
};

TEST_F(Interposition, AnInactiveControllerNeverReachesTheProvider) {
    model::CompletionParams params;
    params.messages.push_back(chat("user", "ask"));
    EXPECT_FALSE(controller_.active());
    // While inactive, invoke throws instead of calling the provider. A failed activate with an
    // empty owner leaves the controller inactive.
    EXPECT_THROW(controller_.invoke(params, {}), std::runtime_error);
    EXPECT_THROW(controller_.activate("", epoch_over(*contexts_, kFeed, 1, 1)), std::invalid_argument);
    EXPECT_FALSE(controller_.active());

    controller_.activate("owner", epoch_over(*contexts_, kFeed, 1, 1));
    EXPECT_TRUE(controller_.active());
    controller_.clear();
    EXPECT_FALSE(controller_.active());
    EXPECT_THROW(controller_.invoke(params, {}), std::runtime_error);
    EXPECT_TRUE(provider_->asked.empty());
}

TEST_F(Interposition, AnActiveControllerSendsTheAssembledTurn) {
    controller_.activate("owner", epoch_over(*contexts_, kFeed, 1, 1));
    model::CompletionParams params;
    params.model = "m";
    params.messages.push_back(chat("user", "ask"));
    std::string streamed;
    EXPECT_EQ(controller_.invoke(params, [&](const std::string& chunk) { streamed += chunk; }).message.content,
              "reply");
    EXPECT_EQ(streamed, "reply");
    ASSERT_EQ(provider_->asked.size(), 1U);
    // The provider receives the epoch's history record followed by the caller's message.
    ASSERT_EQ(provider_->asked[0].messages.size(), 2U);
    EXPECT_EQ(provider_->asked[0].messages[0].content, "earlier");
    EXPECT_EQ(provider_->asked[0].messages[1].content, "ask");
    // Each invoke is a dispatch of its own.
    controller_.invoke(params, {});
    EXPECT_EQ(provider_->asked.size(), 2U);
}

TEST_F(Interposition, ARunsCallMadeAgainAtTheSameSiteIsRefused) {
    controller_.activate("owner", epoch_over(*contexts_, kFeed, 1, 1));
    EXPECT_EQ(answer("ask", site()).message.content, "reply");
    // The node runs again after a crash or a resume: the same call is not sent twice.
    EXPECT_THROW(answer("ask", site()), std::runtime_error);
    EXPECT_EQ(provider_->asked.size(), 1U);
    // Another task of the node in that step, or another request, is another dispatch.
    answer("ask", site(1));
    answer("ask differently", site());
    EXPECT_EQ(provider_->asked.size(), 3U);
}

}  // namespace
