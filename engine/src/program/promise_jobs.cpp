#include "promise_jobs.hpp"

#include <js/CallAndConstruct.h>
#include <js/GlobalObject.h>
#include <jsapi.h>

#include <cstddef>

namespace tovaline::program {
namespace {

// Reactions that ran are dropped from the front of the queue this many at a
// time (and whenever it runs dry), so an endless chain of reactions holds
// only the ones still to run.
constexpr std::size_t kDropBatch = 1024;

}  // namespace

bool PromiseJobs::run(JSContext* cx) {
    std::size_t next = 0;
    while (next < jobs_.length()) {
        JS::RootedObject job(cx, jobs_[next++]);
        if (next == jobs_.length() || next == kDropBatch) {
            jobs_.get().erase(jobs_.get().begin(), jobs_.get().begin() + next);
            next = 0;
        }
        JSAutoRealm realm(cx, job);
        JS::RootedValue ignored(cx);
        if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) return false;
    }
    return true;
}

JSObject* PromiseJobs::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool PromiseJobs::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                    JS::HandleObject) {
    if (jobs_.append(job)) return true;
    JS_ReportOutOfMemory(cx);
    return false;
}

// Called by the engine's debugger only, which the sandbox does not have.
void PromiseJobs::runJobs(JSContext* cx) {
    if (!run(cx)) JS_ClearPendingException(cx);
}

js::UniquePtr<JS::JobQueue::SavedJobQueue> PromiseJobs::saveJobQueue(JSContext* cx) {
    JS_ReportOutOfMemory(cx);
    return nullptr;
}

}  // namespace tovaline::program
