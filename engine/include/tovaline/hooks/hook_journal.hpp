#pragma once
// Where a runner records every attempt it made, with its receipt.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tovaline/hooks/hook_definition.hpp"
#include "tovaline/hooks/hook_receipt.hpp"
#include "tovaline/core/fork_safe_mutex.hpp"

namespace tovaline::hooks {

struct HookJournalEntry {
    std::string definition_id;
    HookPhase phase = HookPhase::MessageAdmitted;
    std::string event_type;
    std::string run_id;
    HookExecutionReceipt receipt;
    std::chrono::milliseconds elapsed{0};
    bool late = false;     // the attempt ended after the runtime's timeout
    bool blocked = false;  // its failure stopped the run at this boundary
};

class HookJournal {
public:
    virtual ~HookJournal() = default;
    // Called on the thread that ran the attempt, never with the interpreter lock held by the journal.
    virtual void record(HookJournalEntry entry) = 0;
};

// The latest `capacity` entries in memory (older ones are dropped and counted).
// Failure texts stay here: nothing is logged.
class InMemoryHookJournal final : public HookJournal {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;
    explicit InMemoryHookJournal(std::size_t capacity = kDefaultCapacity);

    void record(HookJournalEntry entry) override;
    std::vector<HookJournalEntry> entries() const;
    std::uint64_t dropped() const;

private:
    mutable core::ForkSafeMutex<std::mutex> mutex_{"InMemoryHookJournal"};
    std::size_t capacity_;
    std::deque<HookJournalEntry> entries_;
    std::uint64_t dropped_ = 0;
};

}  // namespace tovaline::hooks
