#pragma once
// Where the engine keeps checkpoints and pending writes.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/checkpoint/checkpoint.hpp"
#include "tovaline/checkpoint/thread_claim.hpp"

namespace tovaline::checkpoint {

// What a run knows of the values it saves, beside the values themselves (see
// CheckpointStore::save_in_run): one entry per member of channel_values, in
// order, or none at all.
struct RunSaveHints {
    // Where the run's previous save stored that very value ("" when it
    // changed since, or is unknown).
    std::vector<std::string> stored_versions;
    // The value is a list holding the parent checkpoint's value of the channel
    // followed by this many elements (the built-in append reducer counts
    // them); -1 when it is not known to be one.
    std::vector<std::int64_t> appended;
    // The run's final save (it completed, paused or ran out of steps): the
    // store ends the run's claim in the save's own transaction, in place of
    // checking it, and marks it ended.
    bool ends_claim = false;
};

// The store interface. Every operation is virtual so that stores written in
// Python can stand in for it. The base class is usable on its own and holds
// only the threads its runs claim: its checkpoint operations throw
// std::runtime_error naming the operation, its pending-write operations do
// nothing (get_writes yields none).
//
// The asynchronous operations default to running the synchronous one on the
// awaiting coroutine; stores that block (databases) may override them. Their
// arguments are taken by value so a coroutine never outlives what it reads.
class CheckpointStore {
public:
    CheckpointStore() = default;
    CheckpointStore(const CheckpointStore&) = delete;
    CheckpointStore& operator=(const CheckpointStore&) = delete;
    virtual ~CheckpointStore() = default;

    virtual void save(const Checkpoint& checkpoint);
    virtual std::optional<Checkpoint> load_latest(const std::string& thread_id);
    // The latest checkpoint with its lists lent (Checkpoint::lent_lists) rather
    // than copied, for a reader that only converts them (get_state); takes no
    // claim. The base returns load_latest's, every value whole.
    virtual std::optional<Checkpoint> load_latest_lent(const std::string& thread_id);
    virtual std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id);
    // Newest first; at most `limit` entries (0 gives none).
    virtual std::vector<Checkpoint> list(const std::string& thread_id, int limit);
    // Deletes the thread's checkpoints and pending writes.
    virtual void delete_thread(const std::string& thread_id);

    virtual asio::awaitable<void> save_async(Checkpoint checkpoint);
    virtual asio::awaitable<std::optional<Checkpoint>> load_latest_async(std::string thread_id);
    virtual asio::awaitable<std::optional<Checkpoint>> load_by_id_async(std::string checkpoint_id);
    virtual asio::awaitable<std::vector<Checkpoint>> list_async(std::string thread_id, int limit);
    virtual asio::awaitable<void> delete_thread_async(std::string thread_id);

    // Pending writes are keyed by thread and by the checkpoint they follow.
    virtual void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                            const PendingWrite& write);
    virtual std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                                 const std::string& parent_checkpoint_id);
    virtual void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id);

    virtual asio::awaitable<void> put_writes_async(std::string thread_id, std::string parent_checkpoint_id,
                                                   PendingWrite write);
    virtual asio::awaitable<std::vector<PendingWrite>> get_writes_async(std::string thread_id,
                                                                        std::string parent_checkpoint_id);
    virtual asio::awaitable<void> clear_writes_async(std::string thread_id, std::string parent_checkpoint_id);

    // Claims `thread_id` for one run (or one edit of its state), before it
    // loads anything: ThreadBusy while another run of this store holds it in
    // the process. A store shared by several processes also claims the thread
    // in its database, where they all see it: lazily, with the first of the
    // operations below that receives the claim (a store operation that finds
    // it not yet taken takes it in its own transaction, ThreadBusy when another
    // owner holds it), so that the claim costs no round trip of its own; it
    // fences the saves made under the claim and ends it with the run's final
    // save or at release() (see save_in_run).
    virtual std::shared_ptr<ThreadClaim> claim_thread(const std::string& thread_id);
    // Takes `claim` in the database now, if not taken yet (resume_from,
    // update_state and fork, which load by id or read before they save).
    // ThreadBusy when another owner holds the thread; the base marks it taken.
    virtual void take_claim(const ThreadClaim& claim);
    // The latest checkpoint of the claim's thread, with the claim taken in the
    // same round trip (a resume's load). The base takes it, then loads.
    virtual std::optional<Checkpoint> load_latest_claimed(const ThreadClaim& claim);

    // The saves a run makes as it goes. A store may commit them without waiting
    // for stable storage, as long as a process that dies once one has returned
    // loses none of it; the run calls sync() before it tells its caller how it
    // ended, and sync() returns once all of them are on stable storage. The
    // defaults are save and put_writes, and a sync that has nothing to do.
    //
    // A run's save may also skip the values it saved before: save_in_run
    // returns, for each member of channel_values in order, the address the
    // store keeps that value under (none when it has no such addresses; ""
    // for one it keeps otherwise), and the run hands back in
    // `hints.stored_versions` the address its previous save returned for each
    // value that has not changed since ("" for the others). The store may then
    // refer to the stored value instead of storing it again, once it has
    // checked, in the save's own transaction, that it is still there; it
    // stores the value anew when it is not. A list the run says extends its
    // parent's (`hints.appended`) may be stored as the elements it adds.
    //
    // `claim` is the claim of the run's thread (its root run's, for a nested
    // run; null for a run without one). A store that keeps claims in its
    // database checks, inside the save's own transaction, that the claim is
    // still there under its owner, and fails with claim_lost() writing nothing
    // when it is not: a run that lost its claim never writes over the turn of
    // the run that took the thread next. A claim not taken yet is taken in
    // that transaction (ThreadBusy when it cannot be); one released already
    // writes nothing more (claim_lost). With `hints.ends_claim` the save ends
    // the claim instead of checking it. The base, which claims in the process
    // only, marks the claim taken (and ended) and saves.
    virtual std::vector<std::string> save_in_run(const Checkpoint& checkpoint, const RunSaveHints& hints = {},
                                                 const ThreadClaim* claim = nullptr);
    virtual void put_writes_in_run(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                   const PendingWrite& write, const ThreadClaim* claim = nullptr);
    virtual void sync();

protected:
    // A claim held in the process through this store (see LocalClaims::claim):
    // what a durable store's claim_thread starts from.
    std::shared_ptr<ThreadClaim> claim_in_process(const std::string& thread_id, std::string owner,
                                                  ThreadClaim::End end) {
        return local_claims_.claim(thread_id, std::move(owner), std::move(end));
    }

private:
    LocalClaims local_claims_;
};

}  // namespace tovaline::checkpoint
