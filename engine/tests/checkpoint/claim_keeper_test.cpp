// A claim keeper whose database stays away: it backs off instead of spinning,
// stops renewing a claim whose lease has ended, and keeps renewing the ones
// still live. One whose claims end before their renewal is due sleeps on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tovaline/checkpoint/claim_keeper.hpp"

namespace tovaline::checkpoint {
namespace {

using Clock = ClaimKeeper::Clock;
using std::chrono::milliseconds;

// The keeper's calls as they came: when, and for which claims' owners.
class Calls {
public:
    struct Call {
        Clock::time_point at;
        std::vector<std::string> owners;
    };

    void record(const std::vector<ClaimKeeper::Claim>& claims) {
        Call call{Clock::now(), {}};
        for (const auto& claim : claims) call.owners.push_back(claim.owner);
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }
    std::vector<Call> all() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits (bounded) for a call that `matches`.
    template <class Matches>
    bool wait_for(Matches matches, Clock::duration bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return std::any_of(calls_.begin(), calls_.end(), matches); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

bool names(const Calls::Call& call, const std::string& owner) {
    return std::find(call.owners.begin(), call.owners.end(), owner) != call.owners.end();
}

std::shared_ptr<ThreadClaim> claim_of(const std::string& thread_id, const std::string& owner) {
    return std::make_shared<ThreadClaim>(thread_id, owner, nullptr);
}

// How the claim came to the keeper: taken (it renews it) or handed over (it ends it).
enum class Kept { taken, handed_over };

class AKeeperCallThatKeepsFailing : public ::testing::TestWithParam<Kept> {};

// Each try comes no sooner than the doubled pause after the one before, and
// none once the claim's lease has ended.
TEST_P(AKeeperCallThatKeepsFailing, BacksOffAndStopsWhenTheLeaseEnds) {
    const milliseconds lease(2500);
    Calls calls;
    const auto fail = [&](const std::vector<ClaimKeeper::Claim>& claims) {
        calls.record(claims);
        throw std::runtime_error("the database is away");
    };
    ClaimKeeper keeper(
        lease, [&](const std::vector<ClaimKeeper::Claim>& claims, Clock::time_point) { fail(claims); },
        [&](const ClaimKeeper::Claim& claim, Clock::time_point) { fail({claim}); }, milliseconds(100));
    const auto claim = claim_of("t", "owner");
    const Clock::time_point kept_at = Clock::now();
    if (GetParam() == Kept::taken) {
        keeper.taken(*claim);
    } else {
        keeper.end(*claim, [] { throw std::runtime_error("the database is away"); });
    }
    std::this_thread::sleep_for(lease + milliseconds(1500));

    const std::vector<Calls::Call> made = calls.all();
    ASSERT_GE(made.size(), 2u) << "the keeper did not try again";
    milliseconds pause = ClaimKeeper::kFirstRetryPause;
    for (std::size_t i = 1; i < made.size(); ++i) {
        EXPECT_GE(made[i].at - made[i - 1].at, pause) << "try " << i << " came too soon: the keeper spins";
        pause = std::min(pause * 2, ClaimKeeper::kLongestRetryPause);
    }
    // The keeper's lease is counted from the claim's keeping, which comes after kept_at.
    EXPECT_LT(made.back().at, kept_at + lease + milliseconds(100)) << "tried after the claim's lease had ended";
}

INSTANTIATE_TEST_SUITE_P(RenewalAndEnd, AKeeperCallThatKeepsFailing,
                         ::testing::Values(Kept::taken, Kept::handed_over),
                         [](const auto& info) { return info.param == Kept::taken ? "Renewal" : "End"; });

// Renewals fail until the first claim's lease has ended: from then on they
// leave it out, and the second claim, still live, is renewed as before.
TEST(AClaimKeeper, RenewsNoClaimWhoseLeaseEndedAndKeepsTheOthers) {
    const milliseconds lease(3000);
    Calls calls;
    ClaimKeeper keeper(
        lease,
        [&](const std::vector<ClaimKeeper::Claim>& claims, Clock::time_point) {
            calls.record(claims);
            if (std::any_of(claims.begin(), claims.end(), [](const auto& c) { return c.owner == "first"; })) {
                throw std::runtime_error("the database is away");
            }
        },
        [](const ClaimKeeper::Claim&, Clock::time_point) {}, milliseconds(100));
    const auto first = claim_of("t1", "first");
    const auto second = claim_of("t2", "second");
    keeper.taken(*first);
    const Clock::time_point first_lease_ends = Clock::now() + lease;
    std::this_thread::sleep_for(lease / 2);
    keeper.taken(*second);
    const Clock::time_point second_lease_ends = Clock::now() + lease;

    // A renewal after the second claim's first lease ended shows it was renewed in time.
    ASSERT_TRUE(calls.wait_for([&](const Calls::Call& call) { return call.at > second_lease_ends; },
                               lease * 2))
        << "the live claim stopped being renewed";
    for (const Calls::Call& call : calls.all()) {
        if (call.at > first_lease_ends) {
            EXPECT_FALSE(names(call, "first")) << "renewed a claim whose lease had ended";
        }
    }
    EXPECT_TRUE(names(calls.all().back(), "second"));
}

// A claim taken after the keeper went to sleep with none live (the one before
// it ended) is renewed within its lease all the same.
TEST(AClaimKeeper, RenewsAClaimTakenWhileItSleeps) {
    const milliseconds lease(1000);
    Calls calls;
    ClaimKeeper keeper(
        lease, [&](const std::vector<ClaimKeeper::Claim>& claims, Clock::time_point) { calls.record(claims); },
        [](const ClaimKeeper::Claim&, Clock::time_point) {}, milliseconds(200));
    const auto ended = claim_of("t", "ended");
    keeper.taken(*ended);
    keeper.ended(*ended);
    std::this_thread::sleep_for(milliseconds(100));
    const auto live = claim_of("t", "live");
    keeper.taken(*live);
    const Clock::time_point lease_ends = Clock::now() + lease;

    ASSERT_TRUE(calls.wait_for([&](const Calls::Call& call) { return names(call, "live"); }, lease * 3))
        << "the claim was never renewed";
    for (const Calls::Call& call : calls.all()) {
        if (names(call, "live")) {
            EXPECT_LT(call.at, lease_ends) << "renewed only after its lease had ended";
            break;
        }
    }
}

// The ids of this process's threads.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(task.path().filename().string());
    }
    return ids;
}

// How often thread `id` of this process has gone to sleep: each wake-up of a
// sleeping thread follows one.
long sleeps_of(const std::string& id) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    ADD_FAILURE() << "no " << field << " for thread " << id;
    return 0;
}

// Runs one after another, each claim ending long before its renewal is due:
// the keeper's thread, once asleep until a renewal, is not woken by them.
TEST(AClaimKeeper, SleepsThroughClaimsThatEndBeforeTheirRenewalIsDue) {
    const std::set<std::string> before = thread_ids();
    ClaimKeeper keeper(
        milliseconds(45000), [](const std::vector<ClaimKeeper::Claim>&, Clock::time_point) {},
        [](const ClaimKeeper::Claim&, Clock::time_point) {}, milliseconds(5000));
    // A run long enough for a woken keeper to get a CPU within it.
    const auto run_once = [&](const std::string& owner) {
        const auto claim = claim_of("t", owner);
        keeper.taken(*claim);
        std::this_thread::sleep_for(milliseconds(2));
        keeper.ended(*claim);
    };
    run_once("first");  // starts the keeper's thread
    std::string keeper_thread;
    for (const std::string& id : thread_ids()) {
        if (!before.contains(id) && id != std::to_string(gettid())) keeper_thread = id;
    }
    ASSERT_FALSE(keeper_thread.empty()) << "the keeper started no thread";
    run_once("second");  // it sleeps until this one's renewal at the latest
    std::this_thread::sleep_for(milliseconds(200));

    const long asleep = sleeps_of(keeper_thread);
    for (int run = 0; run < 50; ++run) run_once("run-" + std::to_string(run));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_LE(sleeps_of(keeper_thread) - asleep, 2) << "the keeper was woken for claims that needed nothing of it";
}

}  // namespace
}  // namespace tovaline::checkpoint
