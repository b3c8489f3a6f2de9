// The JavaScript engine behind the sandbox. One engine context lives on the
// runtime's JavaScript thread for that thread's life; every job gets a new
// global and the limits it was given.
#include "javascript_sandbox.hpp"

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/MemoryMetrics.h>
#include <js/Promise.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <malloc.h>
#include <pthread.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>

#include "tovaline/core/runtime.hpp"
#include "tovaline/core/deadline.hpp"

namespace tovaline::program {
namespace {

using core::CancelToken;

// Removed from every global: clocks and randomness (a program builds the same
// graphs on every compilation), what depends on when the collector runs, and
// what shares memory between threads.
constexpr const char* kHardening = R"js(
delete globalThis.Date;
delete globalThis.Intl;
delete globalThis.WeakRef;
delete globalThis.FinalizationRegistry;
delete globalThis.SharedArrayBuffer;
delete globalThis.Atomics;
delete globalThis.WebAssembly;
delete Math.random;
)js";

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// How often the watchdog looks at a running job.
constexpr std::chrono::milliseconds kWatchdogTick{10};

// Measuring walks the whole heap, so its cost grows with the heap: after a
// measurement that took d, the next waits at least this many times d, which
// keeps a large (but allowed) heap from spending its time being measured.
constexpr int kMeasurementSpacing = 4;

// Bytes the JavaScript thread's engine holds: the collected heap in use plus
// what its cells own outside it (string characters, elements, array buffers,
// property names), across every zone of the engine's own runtime. Nothing
// another thread of the process allocates or frees shows here. Counts as full
// when the engine cannot even measure.
std::uint64_t runtime_bytes_in_use(JSContext* cx) {
    JS::ServoSizes sizes;
    const mozilla::MallocSizeOf size_of = [](const void* block) { return malloc_usable_size(const_cast<void*>(block)); };
    if (!JS::AddServoSizeOf(cx, size_of, nullptr, &sizes)) return UINT64_MAX;
    return sizes.gcHeapUsed + sizes.mallocHeap + sizes.nonHeap;
}

// A job's memory: what the runtime holds beyond what it held when the job
// began. The collected heap is also capped by the engine itself; this bounds
// what grows outside it, which the engine would let reach the machine's limit.
// Used on the JavaScript thread only.
class JobMemory {
public:
    JobMemory(JSContext* cx, std::uint64_t limit) : limit_(limit), at_start_(runtime_bytes_in_use(cx)) {}

    bool within_limit(JSContext* cx) {
        const auto start = std::chrono::steady_clock::now();
        if (start < next_measurement_) return true;
        // Garbage not collected yet is not the job's to keep: collect before a verdict.
        bool within = grown(cx) <= limit_;
        if (!within) {
            JS_GC(cx);
            within = grown(cx) <= limit_;
        }
        const auto end = std::chrono::steady_clock::now();
        next_measurement_ = end + (end - start) * kMeasurementSpacing;
        return within;
    }

private:
    std::uint64_t grown(JSContext* cx) const {
        const std::uint64_t in_use = runtime_bytes_in_use(cx);
        return in_use > at_start_ ? in_use - at_start_ : 0;
    }

    std::uint64_t limit_;
    std::uint64_t at_start_;
    std::chrono::steady_clock::time_point next_measurement_;
};

// Every tick, the watchdog (on the I/O thread) asks the engine to call the
// interrupt callback, which stops a job that outlived its wall time or whose
// memory grew beyond the limit. Once the job is over the timer does nothing.
struct Watchdog {
    Watchdog(JSContext* cx, std::uint64_t memory_limit) : context(cx), memory(cx, memory_limit) {}

    std::mutex mutex;
    JSContext* context;  // null once the job is over
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> expired{false};
    std::atomic<bool> cancelled{false};
    // Read and written on the JavaScript thread only.
    JobMemory memory;
    bool out_of_memory = false;
    int unhandled_rejections = 0;  // a program runs synchronously: a rejection left unhandled is its failure
};

void track_rejection(JSContext*, bool, JS::HandleObject, JS::PromiseRejectionHandlingState state, void* data) {
    auto* watchdog = static_cast<Watchdog*>(data);
    watchdog->unhandled_rejections += state == JS::PromiseRejectionHandlingState::Unhandled ? 1 : -1;
}

bool interrupt_callback(JSContext* context) {
    auto* watchdog = static_cast<Watchdog*>(JS_GetContextPrivate(context));
    if (watchdog == nullptr) return true;
    if (watchdog->expired.load() || watchdog->cancelled.load()) return false;
    if (!watchdog->memory.within_limit(context)) {
        watchdog->out_of_memory = true;
        return false;
    }
    return true;
}

void watch(const std::shared_ptr<Watchdog>& watchdog, const std::shared_ptr<asio::steady_timer>& timer) {
    timer->expires_after(kWatchdogTick);
    timer->async_wait([watchdog, timer](const std::error_code& error) {
        if (error) return;
        std::lock_guard lock(watchdog->mutex);
        if (watchdog->context == nullptr) return;
        if (std::chrono::steady_clock::now() >= watchdog->deadline) watchdog->expired = true;
        JS_RequestInterruptCallback(watchdog->context);
        if (!watchdog->expired) watch(watchdog, timer);
    });
}

// Native stack the engine needs to start its built-in code.
constexpr std::uint64_t kEngineStartStackBytes = 1 << 20;
// Kept free below any quota, for the engine's own calls once a script reaches it.
constexpr std::uint64_t kStackReserveBytes = 64 << 10;

// The engine counts a stack quota from the top of the thread's stack, where the
// C library also keeps the thread's static thread-local storage (a sanitizer's
// own keeps hundreds of KiB there) and below which the thread's own frames sit.
// The quota that gives `bytes` to the engine from this frame on, within the
// thread's stack.
std::size_t stack_quota_from_here(std::uint64_t bytes) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return static_cast<std::size_t>(bytes);
    void* lowest = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
    pthread_attr_destroy(&attributes);
    if (!known) return static_cast<std::size_t>(bytes);
    const auto top = reinterpret_cast<std::uintptr_t>(lowest) + size;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uint64_t in_use = here < top ? top - here : 0;
    const std::uint64_t usable = size > kStackReserveBytes ? size - kStackReserveBytes : size;
    return static_cast<std::size_t>(std::min(in_use + bytes, usable));
}

// The thread's engine context, made on first use and destroyed with the thread.
class ThreadContext {
public:
    ThreadContext() {
        static std::once_flag engine_started;
        std::call_once(engine_started, [] {
            if (!JS_Init()) throw std::runtime_error("the JavaScript engine could not start");
        });
        context_ = JS_NewContext(JS::DefaultHeapMaxBytes);
        if (context_ == nullptr) throw std::runtime_error("the JavaScript engine could not make a context");
        JS_SetNativeStackQuota(context_, stack_quota_from_here(kEngineStartStackBytes));
        if (!JS::InitSelfHostedCode(context_)) {
            JS_DestroyContext(context_);
            throw std::runtime_error("the JavaScript engine could not start its built-in code");
        }
        JS_AddInterruptCallback(context_, interrupt_callback);
    }
    // The thread ends only when the runtime stops, for good: the engine is shut
    // down with the context, which joins the engine's own helper threads.
    ~ThreadContext() {
        JS_DestroyContext(context_);
        JS_ShutDown();
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    JSContext* get() const { return context_; }

private:
    JSContext* context_ = nullptr;
};

JSContext* thread_context() {
    thread_local ThreadContext context;
    return context.get();
}

bool evaluate(JSContext* cx, const char* filename, const std::string& text, JS::MutableHandleValue result) {
    JS::CompileOptions options(cx);
    options.setFileAndLine(filename, 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
    return JS::Evaluate(cx, options, source, result);
}

SandboxFailure describe_failure(JSContext* cx, const Watchdog& watchdog, const SandboxLimits& limits) {
    SandboxFailure failure;
    if (watchdog.cancelled.load()) {
        failure.kind = SandboxFailure::Kind::Cancelled;
        failure.message = "the compilation was cancelled";
        return failure;
    }
    if (watchdog.expired.load()) {
        failure.kind = SandboxFailure::Kind::WallTime;
        failure.message = "the program ran longer than its limit of " + std::to_string(limits.wall_time_ms) + " ms";
        return failure;
    }
    const std::string memory_message =
        "the program used more than its memory limit of " + std::to_string(limits.memory_bytes) + " bytes";
    if (watchdog.out_of_memory || !JS_IsExceptionPending(cx)) {  // no exception: the engine ran out of memory
        failure.kind = SandboxFailure::Kind::Memory;
        failure.message = memory_message;
        return failure;
    }
    JS::ExceptionStack exception(cx);
    if (!JS::StealPendingExceptionStack(cx, &exception)) {
        failure.message = "the program failed";
        return failure;
    }
    JS::ErrorReportBuilder report(cx);
    if (!report.init(cx, exception, JS::ErrorReportBuilder::NoSideEffects) || report.report() == nullptr) {
        JS_ClearPendingException(cx);
        failure.message = "the program threw a value that is not an error";
        return failure;
    }
    const JSErrorReport* details = report.report();
    failure.message = report.toStringResult() ? report.toStringResult().c_str() : "the program failed";
    failure.line = details->lineno;
    failure.column = details->column;
    if (details->exnType == JSEXN_SYNTAXERR) {
        failure.kind = SandboxFailure::Kind::Syntax;
    } else if (failure.message.find("too much recursion") != std::string::npos) {
        failure.kind = SandboxFailure::Kind::Recursion;
        failure.message = "the program nested calls deeper than its stack limit of " +
                          std::to_string(limits.stack_bytes) + " bytes";
    } else if (failure.message.find("out of memory") != std::string::npos ||
               failure.message.find("allocation size overflow") != std::string::npos) {
        failure.kind = SandboxFailure::Kind::Memory;
        failure.message = memory_message;
    }
    return failure;
}

// Runs the job in a new global; a failure is described while its realm is
// still entered, which the engine needs to read the pending exception.
SandboxOutcome run_job(JSContext* cx, const Watchdog& watchdog, const std::string& installer,
                       const std::string& filename, const std::string& source, const SandboxLimits& limits) {
    SandboxOutcome outcome;
    if (watchdog.cancelled.load()) {  // before it started
        outcome.failure = describe_failure(cx, watchdog, limits);
        return outcome;
    }
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) {
        JS_ClearPendingException(cx);
        outcome.failure.kind = SandboxFailure::Kind::Memory;
        outcome.failure.message = "the sandbox could not make a global object";
        return outcome;
    }
    JSAutoRealm realm(cx, global);
    auto failed = [&] {
        outcome.failure = describe_failure(cx, watchdog, limits);
        JS_ClearPendingException(cx);
        return outcome;
    };
    JS::RootedValue value(cx);
    if (!JS::InitRealmStandardClasses(cx) || !evaluate(cx, "<sandbox>", kHardening, &value)) return failed();
    JS::RootedValue install(cx);
    if (!evaluate(cx, "<builder>", installer, &install)) return failed();
    JS::RootedValue global_value(cx, JS::ObjectValue(*global));
    JS::RootedValue finish(cx);
    if (!JS_CallFunctionValue(cx, nullptr, install, JS::HandleValueArray(global_value), &finish)) return failed();
    if (!evaluate(cx, filename.c_str(), source, &value)) return failed();
    JS::RootedValue result(cx);
    if (watchdog.unhandled_rejections > 0) {
        outcome.failure.message = "a promise was rejected and never handled: programs run synchronously, and "
                                  "import() is not available";
        return outcome;
    }
    if (!JS_CallFunctionValue(cx, nullptr, finish, JS::HandleValueArray::empty(), &result)) return failed();
    JS::RootedString text(cx, JS::ToString(cx, result));
    if (!text) return failed();
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, text);
    if (!utf8) return failed();
    outcome.ok = true;
    outcome.value = utf8.get();
    return outcome;
}

SandboxOutcome run_on_javascript_thread(const std::string& installer, const std::string& filename,
                                        const std::string& source, const SandboxLimits& limits,
                                        const std::shared_ptr<CancelToken>& cancel) {
    JSContext* cx = thread_context();
    // The job's memory is what JobMemory counts; the engine's own cap on its
    // collected heap is only a backstop, above the limit: an engine at its cap
    // collects over and over and barely runs, rather than failing.
    JS_SetGCParameter(cx, JSGC_MAX_BYTES,
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(limits.memory_bytes, UINT32_MAX / 2) * 2));
    JS_SetNativeStackQuota(cx, stack_quota_from_here(limits.stack_bytes));

    auto watchdog = std::make_shared<Watchdog>(cx, limits.memory_bytes);
    watchdog->deadline = core::saturating_deadline(std::chrono::steady_clock::now(), limits.wall_time_ms);
    auto timer = std::make_shared<asio::steady_timer>(core::Runtime::instance().io_executor());
    JS_SetContextPrivate(cx, watchdog.get());
    JS::SetPromiseRejectionTrackerCallback(cx, track_rejection, watchdog.get());
    {
        std::lock_guard lock(watchdog->mutex);
        watch(watchdog, timer);
    }

    // Runs on the thread that cancels (or here, at once, when the token already
    // is cancelled); the engine takes an interrupt request from any thread.
    auto stop = [watchdog] {
        watchdog->cancelled = true;
        std::lock_guard lock(watchdog->mutex);
        if (watchdog->context != nullptr) JS_RequestInterruptCallback(watchdog->context);
    };
    std::optional<std::stop_callback<decltype(stop)>> on_cancel;
    if (cancel) on_cancel.emplace(cancel->stop_token(), stop);

    SandboxOutcome outcome = run_job(cx, *watchdog, installer, filename, source, limits);
    on_cancel.reset();  // waits for a callback under way; none comes after
    {
        std::lock_guard lock(watchdog->mutex);
        watchdog->context = nullptr;
    }
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    JS_SetContextPrivate(cx, nullptr);
    JS::SetPromiseRejectionTrackerCallback(cx, nullptr, nullptr);
    JS_GC(cx);  // the job's global is unreachable now; its memory is not the next job's
    return outcome;
}

}  // namespace

SandboxOutcome run_in_sandbox(const std::string& installer, const std::string& filename, const std::string& source,
                              const SandboxLimits& limits, const std::shared_ptr<CancelToken>& cancel) {
    auto job = std::make_shared<std::packaged_task<SandboxOutcome()>>(
        [&] { return run_on_javascript_thread(installer, filename, source, limits, cancel); });
    std::future<SandboxOutcome> done = job->get_future();
    asio::post(core::Runtime::instance().javascript_thread().get(), [job] { (*job)(); });
    try {
        return done.get();
    } catch (const std::future_error&) {
        // The thread stopped with the compile still queued (interpreter exit).
        throw std::runtime_error("the JavaScript thread stopped before the compile started: the interpreter is exiting");
    }
}

}  // namespace tovaline::program
