#pragma once
// The queue of promise reactions for the sandbox's engine context. The engine
// only queues a reaction (a `then` callback, the rest of an async function
// after an `await`); running it is the embedder's part. A job runs them, and
// whatever they queue in turn, after its script, under the job's own limits.

#include <js/GCVector.h>
#include <js/Promise.h>
#include <js/RootingAPI.h>

namespace tovaline::program {

class PromiseJobs final : public JS::JobQueue {
public:
    explicit PromiseJobs(JSContext* cx) : jobs_(cx) {}

    // Runs the queued reactions in order, and those they queue, until none is
    // left. False when one fails (the engine stopped it, or memory ran out):
    // its failure is pending on `cx`, and the reactions after it stay queued.
    bool run(JSContext* cx);
    // Drops every queued reaction: a job's reactions never reach the next job.
    void clear() { jobs_.clear(); }

    JSObject* getIncumbentGlobal(JSContext* cx) override;
    bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job,
                           JS::HandleObject allocation_site, JS::HandleObject incumbent_global) override;
    void runJobs(JSContext* cx) override;
    bool empty() const override { return jobs_.empty(); }

private:
    // Only the engine's debugger saves a queue, and the sandbox has none.
    js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override;

    JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> jobs_;
};

}  // namespace tovaline::program
