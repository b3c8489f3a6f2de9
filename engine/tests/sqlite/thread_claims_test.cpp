// The claims of a SQLite file through their life: taken with the run's first
// operation, renewed by the keeper whatever else is busy, ended by the final
// save or handed to the keeper, and taken at once from an owner that died.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "checkpoint/store_backend.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"
#include "tovaline/core/runtime.hpp"
#include "tovaline/sqlite/database.hpp"
#include "tovaline/sqlite/sqlite_checkpoint_store.hpp"

namespace tovaline::testing {
namespace {

using checkpoint::ClaimOwner;
using checkpoint::ThreadBusy;
using sqlite::SQLiteCheckpointStore;

// Another process's view of the claims table.
class ClaimsTable {
public:
    explicit ClaimsTable(const std::string& path) : db_(path, "another process") {}

    std::optional<std::int64_t> expires_at(const std::string& thread_id) {
        sqlite::Statement& row = db_.prepare("SELECT expires_at FROM tovaline_thread_claims WHERE thread_id = ?");
        row.bind(1, thread_id);
        std::optional<std::int64_t> found;
        if (row.step()) found = row.integer(0);
        row.finish();
        return found;
    }

    std::string holder(const std::string& thread_id) {
        sqlite::Statement& row = db_.prepare("SELECT holder FROM tovaline_thread_claims WHERE thread_id = ?");
        row.bind(1, thread_id);
        std::string found = row.step() ? row.text(0) : "";
        row.finish();
        return found;
    }

    // Rewrites the claim of `thread_id` as another owner's, held by `holder`,
    // its lease ending in `expires_in_ms` by both clocks.
    void hand_to(const std::string& thread_id, const std::string& holder, std::int64_t expires_in_ms) {
        hand_to(thread_id, holder, Lease{this_boot(), expires_in_ms, expires_in_ms});
    }

    // A lease as a row keeps it: the boot it was counted in ("" for a row
    // that names none, as rows written before leases named their boot), and
    // when it ends by the boot-time clock and by the system clock.
    struct Lease {
        std::string boot;
        std::int64_t boot_clock_in_ms;
        std::int64_t wall_clock_in_ms;
    };
    void hand_to(const std::string& thread_id, const std::string& holder, const Lease& lease) {
        sqlite::Statement& update = db_.prepare(
            "UPDATE tovaline_thread_claims SET owner = 'another owner', holder = ?, expires_at = ?, lease_boot = ?, "
            "lease_ends = ? WHERE thread_id = ?");
        update.bind(1, holder).bind(2, now_ms() + lease.wall_clock_in_ms);
        if (lease.boot.empty()) {
            update.bind_null(3).bind_null(4);
        } else {
            update.bind(3, lease.boot).bind(4, boot_clock_ms() + lease.boot_clock_in_ms);
        }
        update.bind(5, thread_id).run();
    }

    // The lease of `thread_id`'s claim: its boot and when it ends on the boot-time clock.
    std::pair<std::string, std::int64_t> boot_lease(const std::string& thread_id) {
        sqlite::Statement& row = db_.prepare("SELECT lease_boot, lease_ends FROM tovaline_thread_claims WHERE thread_id = ?");
        row.bind(1, thread_id);
        std::pair<std::string, std::int64_t> found{"", 0};
        if (row.step()) found = {row.text(0), row.integer(1)};
        row.finish();
        return found;
    }

    sqlite::Database& db() { return db_; }

    static std::int64_t now_ms() {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }

    static std::int64_t boot_clock_ms() {
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    }

    static std::string this_boot() {
        std::ifstream file("/proc/sys/kernel/random/boot_id");
        std::string boot;
        std::getline(file, boot);
        return boot;
    }

private:
    sqlite::Database db_;
};

TEST(SQLiteClaimLifecycle, AResumeTakesTheClaimWithItsLoadAndTheFinalSaveEndsIt) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    SQLiteCheckpointStore store(path);
    ClaimsTable table(path);
    store.save(make_checkpoint("t", "first", 1));

    std::shared_ptr<checkpoint::ThreadClaim> claim = store.claim_thread("t");
    EXPECT_FALSE(table.expires_at("t")) << "held in the process only until the first operation";
    ASSERT_EQ(store.load_latest_claimed(*claim)->id, "first");
    EXPECT_TRUE(claim->taken());
    EXPECT_TRUE(table.expires_at("t"));
    EXPECT_FALSE(table.holder("t").empty());

    store.save_in_run(make_checkpoint("t", "step", 2), {}, claim.get());
    EXPECT_TRUE(table.expires_at("t"));
    checkpoint::RunSaveHints last;
    last.ends_claim = true;
    store.save_in_run(make_checkpoint("t", "final", 3), last, claim.get());
    EXPECT_TRUE(claim->ended());
    EXPECT_FALSE(table.expires_at("t")) << "the final save deleted the row";
    EXPECT_EQ(store.load_latest("t")->id, "final");
    claim->release();
}

TEST(SQLiteClaimLifecycle, ANewRunTakesTheClaimWithItsFirstSave) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    SQLiteCheckpointStore first(path);
    SQLiteCheckpointStore second(path);
    std::shared_ptr<checkpoint::ThreadClaim> claim = first.claim_thread("t");
    first.save_in_run(make_checkpoint("t", "input", 0), {}, claim.get());
    EXPECT_TRUE(claim->taken());
    std::shared_ptr<checkpoint::ThreadClaim> racing = second.claim_thread("t");
    EXPECT_THROW(second.save_in_run(make_checkpoint("t", "other input", 0), {}, racing.get()), ThreadBusy);
    EXPECT_EQ(first.load_latest("t")->id, "input") << "the refused save wrote nothing";
}

// What a claimant is told of a row another owner holds, by how the owner stands.
TEST(SQLiteClaimLifecycle, ARefusalSaysWhetherTheOwnerIsHeardAndUntilWhen) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    SQLiteCheckpointStore store(path);
    ClaimsTable table(path);
    const std::shared_ptr<checkpoint::ThreadClaim> seed = taken_claim(store, "t");
    const std::string live_holder = table.holder("t");
    struct Case {
        const char* what;
        std::int64_t expires_in_ms;
        ClaimOwner owner;
    };
    for (const Case& c : {Case{"renewed just now", 45'000, ClaimOwner::running},
                          Case{"not renewed for 35 s", 10'000, ClaimOwner::unresponsive}}) {
        SCOPED_TRACE(c.what);
        table.hand_to("t", live_holder, c.expires_in_ms);
        SQLiteCheckpointStore other(path);
        try {
            taken_claim(other, "t");
            ADD_FAILURE() << "taken from a live owner";
        } catch (const ThreadBusy& busy) {
            EXPECT_EQ(busy.owner(), c.owner);
            ASSERT_TRUE(busy.retry_after());
            if (c.owner == ClaimOwner::running) {
                EXPECT_EQ(*busy.retry_after(), checkpoint::kRetryRunning);  // soon, not the lease's end
            } else {
                EXPECT_GT(busy.retry_after()->count(), c.expires_in_ms - 5'000);
                EXPECT_LE(busy.retry_after()->count(), c.expires_in_ms);
            }
        }
    }
}

// Rows another owner left that a claimant takes at once, and saves under.
TEST(SQLiteClaimLifecycle, AClaimWhoseHolderIsGoneOrWhoseLeaseEndedIsTakenAtOnce) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    SQLiteCheckpointStore store(path);
    ClaimsTable table(path);
    SQLiteCheckpointStore other(path);
    struct Case {
        const char* thread_id;
        bool holder_gone;
        std::int64_t expires_in_ms;
    };
    for (const Case& c : {Case{"holder gone", true, 45'000}, Case{"lease ended", false, -1}}) {
        SCOPED_TRACE(c.thread_id);
        const std::shared_ptr<checkpoint::ThreadClaim> seed = taken_claim(store, c.thread_id);
        const std::string holder = table.holder(c.thread_id);
        // This process's pid with another start time: a process that held the pid once.
        table.hand_to(c.thread_id, c.holder_gone ? holder.substr(0, holder.rfind('/')) + "/1" : holder,
                      c.expires_in_ms);
        std::shared_ptr<checkpoint::ThreadClaim> taken;
        ASSERT_NO_THROW(taken = taken_claim(other, c.thread_id));
        EXPECT_NO_THROW(other.save_in_run(make_checkpoint(c.thread_id, "the taker's", 1), {}, taken.get()));
        EXPECT_GT(*table.expires_at(c.thread_id), ClaimsTable::now_ms() + 40'000) << "a lease of its own";
    }
}

// Leases are counted on the boot-time clock, which steps of the system clock
// do not move; the system clock judges only rows it alone can compare: of
// another boot, or written before leases named their boot.
TEST(SQLiteClaimLeases, AreCountedOnTheBootClockAndJudgedByTheClockTheyCanBeComparedOn) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    SQLiteCheckpointStore store(path);
    SQLiteCheckpointStore other(path);
    ClaimsTable table(path);

    const std::int64_t before = ClaimsTable::boot_clock_ms();
    const std::shared_ptr<checkpoint::ThreadClaim> mine = taken_claim(store, "mine");
    const std::int64_t after = ClaimsTable::boot_clock_ms();
    const auto [boot, lease_ends] = table.boot_lease("mine");
    EXPECT_EQ(boot, ClaimsTable::this_boot());
    EXPECT_GE(lease_ends, before + 45'000);
    EXPECT_LE(lease_ends, after + 45'000);

    struct Case {
        const char* thread_id;
        ClaimsTable::Lease lease;
        bool taken;
    };
    const std::string now_boot = ClaimsTable::this_boot();
    for (const Case& c : {
             Case{"the system clock stepped past a live lease", {now_boot, 45'000, -1}, false},
             Case{"the system clock stepped back behind an ended lease", {now_boot, -1, 45'000}, true},
             Case{"another boot, live by the system clock", {"another boot", -1, 45'000}, false},
             Case{"another boot, ended by the system clock", {"another boot", 45'000, -1}, true},
             Case{"written before leases named their boot, live", {"", 0, 45'000}, false},
             Case{"written before leases named their boot, ended", {"", 0, -1}, true},
         }) {
        SCOPED_TRACE(c.thread_id);
        const std::shared_ptr<checkpoint::ThreadClaim> seed = taken_claim(store, c.thread_id);
        // Held by this process, alive: only the lease decides.
        table.hand_to(c.thread_id, table.holder(c.thread_id), c.lease);
        if (c.taken) {
            EXPECT_NO_THROW(taken_claim(other, c.thread_id));
        } else {
            EXPECT_THROW(taken_claim(other, c.thread_id), ThreadBusy);
        }
    }
}

// A claimant that cannot read /proc/<pid>/stat (out of file descriptors) has
// no proof that the owner died: the live owner keeps its thread. In a child
// process, whose file descriptors run out.
TEST(SQLiteClaimHolders, AClaimantOutOfFileDescriptorsLeavesALiveOwnersThreadAlone) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Forked before this process opens the file, which the child opens then.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int outcome = 4;
        try {
            char byte = 0;
            if (::read(ready[0], &byte, 1) != 1) ::_exit(5);
            SQLiteCheckpointStore claimant(path);
            // Its own holder is known before the descriptors run out.
            const std::shared_ptr<checkpoint::ThreadClaim> warm = taken_claim(claimant, "warm");
            rlimit limit{256, 256};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(6);
            while (::open("/dev/null", O_RDONLY) >= 0) {
            }
            try {
                taken_claim(claimant, "t");
                outcome = 1;  // taken from its live owner
            } catch (const ThreadBusy&) {
                outcome = 0;
            }
        } catch (...) {
            outcome = 3;
        }
        ::_exit(outcome);
    }
    ::close(ready[0]);
    {
        SQLiteCheckpointStore owner(path);
        const std::shared_ptr<checkpoint::ThreadClaim> claim = taken_claim(owner, "t");
        ASSERT_EQ(::write(ready[1], "x", 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken from a live owner; 3: failed otherwise";
    }
    ::close(ready[1]);
}

TEST(SQLiteClaimLifecycle, AnEndTheWriteLockHoldsUpIsHandedToTheKeeper) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    SQLiteCheckpointStore store(path);
    ClaimsTable table(path);
    std::shared_ptr<checkpoint::ThreadClaim> claim = taken_claim(store, "t");
    table.db().exec("BEGIN IMMEDIATE");
    claim->release();  // returns at once: the delete is the keeper's now
    EXPECT_TRUE(table.expires_at("t"));
    table.db().exec("ROLLBACK");
    EXPECT_TRUE(eventually([&] { return !table.expires_at("t"); }, std::chrono::seconds(10)));
}

// A store dropped while the file is busy: the end handed to its keeper is
// still done once the file is free, and the next claim takes the thread at
// once, not after the lease of a claim no run holds.
TEST(SQLiteClaimLifecycle, AnEndHandedOverOutlivesItsStore) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    ClaimsTable table(path);
    {
        auto store = std::make_unique<SQLiteCheckpointStore>(path);
        std::shared_ptr<checkpoint::ThreadClaim> claim = taken_claim(*store, "t");
        table.db().exec("BEGIN IMMEDIATE");
        claim->release();  // handed over: the file is busy
        claim.reset();
        store.reset();
        EXPECT_TRUE(table.expires_at("t"));
        table.db().exec("ROLLBACK");
    }
    EXPECT_TRUE(eventually([&] { return !table.expires_at("t"); }, std::chrono::seconds(10)))
        << "the handed-over end went with its store";
    SQLiteCheckpointStore next(path);
    EXPECT_NO_THROW(taken_claim(next, "t"));
}

// Long blocking work fills the runtime's pool of blocking calls: the keeper,
// on a thread of its own, renews the claims all the same.
TEST(SQLiteClaimLifecycle, RenewalsGoOnWhileThePoolOfBlockingCallsIsFull) {
    TempDir dir;
    const std::string path = (dir.path() / "claims.db").string();
    // Shared with the blocking jobs, which may outlive the test's frame.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    const auto gate = std::make_shared<Gate>();
    const std::size_t bound = core::blocking_call_thread_count(std::getenv("TOVALINE_BLOCKING_THREADS"));
    for (std::size_t i = 0; i <= bound; ++i) {
        core::Runtime::instance().blocking_calls().post([gate] {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
        });
    }
    {
        SQLiteCheckpointStore store(path);
        ClaimsTable table(path);
        const std::shared_ptr<checkpoint::ThreadClaim> claim = taken_claim(store, "t");
        const std::int64_t first = *table.expires_at("t");
        EXPECT_TRUE(eventually([&] { return table.expires_at("t").value_or(first) > first; },
                               3 * checkpoint::kClaimRenewal));
    }
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
}

}  // namespace
}  // namespace tovaline::testing
