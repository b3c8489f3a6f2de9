#pragma once
// What the checkpoint store contract needs of a store under test: a fresh
// database to open stores on, its blob count, and a checkpoint to save. The
// durable stores' tests bring their backends and instantiate the contract.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovaline/checkpoint/checkpoint_store.hpp"

namespace tovaline::testing {

inline checkpoint::Checkpoint make_checkpoint(const std::string& thread_id, const std::string& id, std::int64_t step = 0,
                                         json channel_values = json::object()) {
    checkpoint::Checkpoint checkpoint;
    checkpoint.id = id;
    checkpoint.thread_id = thread_id;
    checkpoint.channel_values = std::move(channel_values);
    checkpoint.step = step;
    checkpoint.timestamp = 1'700'000'000'000 + step;
    return checkpoint;
}

// A claim of `thread_id` taken in the store's database, as a run's first
// operation on the thread takes it: ThreadBusy while another owner holds it.
inline std::shared_ptr<checkpoint::ThreadClaim> taken_claim(checkpoint::CheckpointStore& store,
                                                            const std::string& thread_id) {
    std::shared_ptr<checkpoint::ThreadClaim> claim = store.claim_thread(thread_id);
    store.take_claim(*claim);
    return claim;
}

// Whether `save` fails as a save of a run whose claim on thread 't' was taken over does.
inline bool fails_as_claim_lost(const std::function<void()>& save) {
    try {
        save();
    } catch (const std::runtime_error& error) {
        return std::string(error.what()).find("thread 't' is no longer held by this run") != std::string::npos;
    }
    return false;
}

// Where a durable store keeps its data; opens as many stores on it as a test wants.
class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    virtual std::shared_ptr<checkpoint::CheckpointStore> open() = 0;
    virtual std::uint64_t blob_count(checkpoint::CheckpointStore& store) = 0;
    // Another process can open the same data (false for a private in-memory database).
    virtual bool shared_between_processes() const = 0;
};

struct BackendKind {
    std::string name;
    std::function<std::unique_ptr<StoreBackend>()> make;
};

}  // namespace tovaline::testing
