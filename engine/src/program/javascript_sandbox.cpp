// The JavaScript engine behind the sandbox. One engine context lives on the
// runtime's JavaScript thread for that thread's life; every job gets a new
// global and the limits it was given.
#include "javascript_sandbox.hpp"

#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/LocaleSensitive.h>
#include <js/MemoryMetrics.h>
#include <js/Promise.h>
#include <js/PropertyDescriptor.h>
#include <js/SavedFrameAPI.h>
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

#include "engine_heap.hpp"
#include "engine_process.hpp"
#include "promise_jobs.hpp"
#include "sandbox_hardening.hpp"
#include "tovaline/core/deadline.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/runtime.hpp"

namespace tovaline::program {
namespace {

using core::CancelToken;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// How often the watchdog looks at a running job.
constexpr std::chrono::milliseconds kWatchdogTick{10};

// The watchdog interrupts a job only when it has a reason to: the engine
// restarts a regular expression it interrupts, and reports one interrupted a
// few times as too much recursion, so interrupting every tick would fail any
// single match longer than a tick. A memory measurement is due once the
// engine's C heap grew by this fraction of the limit since the last one, or
// once the engine collected (the collected heap grows only between
// collections, and is capped by the engine besides).
constexpr std::uint64_t kMeasureAfterGrowthDivisor = 8;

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

    // The earliest time the next measurement is worth making.
    std::chrono::steady_clock::time_point next_measurement() const { return next_measurement_; }

    bool within_limit(JSContext* cx) {
        const auto start = std::chrono::steady_clock::now();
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

// Every tick, the watchdog (on the I/O thread) looks at the job and, when the
// job outlived its wall time or a memory measurement is due, asks the engine
// to call the interrupt callback, which stops a job that outlived its wall
// time or whose memory grew beyond the limit. Once the job is over the timer
// does nothing.
struct Watchdog {
    Watchdog(JSContext* cx, std::uint64_t memory_limit)
        : context(cx), measure_after_growth(memory_limit / kMeasureAfterGrowthDivisor), memory(cx, memory_limit) {}

    // On the I/O thread: whether the job's memory is worth measuring now.
    bool measurement_due() const {
        if (std::chrono::steady_clock::now().time_since_epoch().count() < next_measurement.load()) return false;
        return collections.load() != collections_at_measurement.load() ||
               engine_heap_bytes() - heap_at_measurement.load() > static_cast<std::int64_t>(measure_after_growth);
    }

    // On the JavaScript thread, from the interrupt callback.
    bool memory_within_limit(JSContext* cx) {
        if (!measurement_requested.exchange(false)) return true;
        const std::uint64_t collections_before = collections.load();
        const std::int64_t heap_before = engine_heap_bytes();
        const bool within = memory.within_limit(cx);
        collections_at_measurement = collections_before;
        heap_at_measurement = heap_before;
        next_measurement = memory.next_measurement().time_since_epoch().count();
        return within;
    }

    std::mutex mutex;
    JSContext* context;  // null once the job is over
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> expired{false};
    std::atomic<bool> cancelled{false};
    // What decides when memory is measured: the engine's collections so far
    // (counted on the JavaScript thread), and the state at the last measurement.
    const std::uint64_t measure_after_growth;
    std::atomic<std::uint64_t> collections{0};
    std::atomic<std::uint64_t> collections_at_measurement{0};
    std::atomic<std::int64_t> heap_at_measurement{engine_heap_bytes()};
    std::atomic<std::chrono::steady_clock::rep> next_measurement{0};
    std::atomic<bool> measurement_requested{false};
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
    if (!watchdog->memory_within_limit(context)) {
        watchdog->out_of_memory = true;
        return false;
    }
    return true;
}

void count_collection(JSContext* context) {
    auto* watchdog = static_cast<Watchdog*>(JS_GetContextPrivate(context));
    if (watchdog != nullptr) ++watchdog->collections;
}

void count_major_collection(JSContext* context, JSGCStatus status, JS::GCReason, void*) {
    if (status == JSGC_END) count_collection(context);
}

void count_minor_collection(JSContext* context, JS::GCNurseryProgress progress, JS::GCReason) {
    if (progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_END) count_collection(context);
}

void watch(const std::shared_ptr<Watchdog>& watchdog, const std::shared_ptr<asio::steady_timer>& timer) {
    timer->expires_after(kWatchdogTick);
    timer->async_wait([watchdog, timer](const std::error_code& error) {
        if (error) return;
        std::lock_guard lock(watchdog->mutex);
        if (watchdog->context == nullptr) return;
        if (std::chrono::steady_clock::now() >= watchdog->deadline) watchdog->expired = true;
        const bool measure = !watchdog->expired && watchdog->measurement_due();
        if (measure) watchdog->measurement_requested = true;
        if (watchdog->expired || measure) JS_RequestInterruptCallback(watchdog->context);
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
// The locale of every locale-sensitive builtin (toLocaleString,
// toLocaleUpperCase, localeCompare...): fixed, so that a bundle does not
// depend on the environment of the process that compiled it.
constexpr const char* kSandboxLocale = "en-US";

class ThreadContext {
public:
    ThreadContext() {
        note_engine_starting();
        static std::once_flag engine_started;
        std::call_once(engine_started, [] {
            // Before the engine's first allocation and its helper threads.
            count_engine_heap(reinterpret_cast<const void*>(&JS_NewContext));
            if (!JS_Init()) throw std::runtime_error("the JavaScript engine could not start");
        });
        context_ = JS_NewContext(JS::DefaultHeapMaxBytes);
        if (context_ == nullptr) throw std::runtime_error("the JavaScript engine could not make a context");
        JS_SetNativeStackQuota(context_, stack_quota_from_here(kEngineStartStackBytes));
        promise_jobs_ = std::make_unique<PromiseJobs>(context_);
        JS::SetJobQueue(context_, promise_jobs_.get());
        if (!JS::InitSelfHostedCode(context_) || !JS_SetDefaultLocale(JS_GetRuntime(context_), kSandboxLocale)) {
            promise_jobs_.reset();
            JS_DestroyContext(context_);
            throw std::runtime_error("the JavaScript engine could not start its built-in code");
        }
        JS_AddInterruptCallback(context_, interrupt_callback);
        JS_SetGCCallback(context_, count_major_collection, nullptr);
        JS::SetGCNurseryCollectionCallback(context_, count_minor_collection);
    }
    // The thread ends only when the runtime stops, for good: the engine is shut
    // down with the context, which joins the engine's own helper threads.
    ~ThreadContext() {
        promise_jobs_.reset();  // its roots go before the engine does
        JS_DestroyContext(context_);
        JS_ShutDown();
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    JSContext* get() const { return context_; }
    PromiseJobs& promise_jobs() const { return *promise_jobs_; }

private:
    JSContext* context_ = nullptr;
    std::unique_ptr<PromiseJobs> promise_jobs_;
};

ThreadContext& thread_context() {
    thread_local ThreadContext context;
    return context;
}

bool evaluate(JSContext* cx, const char* filename, const std::string& text, JS::MutableHandleValue result) {
    JS::CompileOptions options(cx);
    options.setFileAndLine(filename, 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
    return JS::Evaluate(cx, options, source, result);
}

// Longest piece of a program's own exception text a diagnostic quotes.
constexpr std::size_t kMaxExceptionTextBytes = 512;

// A string's UTF-8 text, of at most `max_units` of its UTF-16 units (NULs
// included, which a C string would stop at). Empty when it cannot be read.
std::string utf8_prefix(JSContext* cx, JS::HandleString string, std::size_t max_units) {
    JS::RootedString prefix(cx, JS_NewDependentString(cx, string, 0, std::min(JS_GetStringLength(string), max_units)));
    JSLinearString* linear = prefix ? JS_EnsureLinearString(cx, prefix) : nullptr;
    if (linear == nullptr) {
        JS_ClearPendingException(cx);
        return {};
    }
    std::string text(JS::GetDeflatedUTF8StringLength(linear), '\0');
    // Cut back to the bytes written, which never outnumber the bytes counted.
    text.erase(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span(text.data(), text.size())));
    return text;
}

// The engine's report of an exception ends at a NUL in its message: what
// follows the NUL, read from the thrown string or the error's own message.
std::string text_after_nul(JSContext* cx, JS::HandleValue exception) {
    JS::RootedString message(cx);
    if (exception.isString()) {
        message = exception.toString();
    } else if (exception.isObject()) {
        JS::RootedObject error(cx, &exception.toObject());
        JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> own(cx);
        if (!JS_GetOwnPropertyDescriptor(cx, error, "message", &own)) JS_ClearPendingException(cx);
        if (own.isSome() && own->isDataDescriptor() && own->value().isString()) message = own->value().toString();
    }
    if (!message) return {};
    const std::string text = utf8_prefix(cx, message, kMaxExceptionTextBytes * 2);
    const std::size_t nul = text.find('\0');
    return nul == std::string::npos ? std::string() : text.substr(nul);
}

// Where the program itself was when the exception was made: the innermost
// frame of its own script on the exception's stack. An exception thrown by
// the builder on the program's behalf points at the program's call; one with
// no frame of the program keeps line 0 (the source id alone).
void locate_in_program(JSContext* cx, JS::HandleObject stack, const std::string& filename, SandboxFailure& failure) {
    JS::RootedObject frame(cx, stack);
    while (frame) {
        JS::RootedString source(cx);
        bool ours = false;
        if (JS::GetSavedFrameSource(cx, nullptr, frame, &source, JS::SavedFrameSelfHosted::Exclude) ==
                JS::SavedFrameResult::Ok &&
            source && !JS_StringEqualsAscii(cx, source, filename.c_str(), &ours))
            break;
        if (ours) {
            JS::GetSavedFrameLine(cx, nullptr, frame, &failure.line, JS::SavedFrameSelfHosted::Exclude);
            JS::GetSavedFrameColumn(cx, nullptr, frame, &failure.column, JS::SavedFrameSelfHosted::Exclude);
            return;
        }
        JS::RootedObject parent(cx);
        if (JS::GetSavedFrameParent(cx, nullptr, frame, &parent, JS::SavedFrameSelfHosted::Exclude) !=
            JS::SavedFrameResult::Ok)
            break;
        frame = parent;
    }
    JS_ClearPendingException(cx);
    failure.line = 0;
    failure.column = 0;
}

SandboxFailure describe_failure(JSContext* cx, const Watchdog& watchdog, const SandboxLimits& limits,
                                const std::string& filename) {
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
    if (details->filename != nullptr && filename == details->filename) {
        failure.line = details->lineno;
        failure.column = details->column;
    } else {
        locate_in_program(cx, exception.stack(), filename, failure);
    }
    std::string text = report.toStringResult() ? report.toStringResult().c_str() : "the program failed";
    if (details->exnType == JSEXN_SYNTAXERR) {
        failure.kind = SandboxFailure::Kind::Syntax;
    } else if (text.find("too much recursion") != std::string::npos) {
        failure.kind = SandboxFailure::Kind::Recursion;
        failure.message = "the program nested calls deeper than its stack limit of " +
                          std::to_string(limits.stack_bytes) + " bytes";
    } else if (text.find("out of memory") != std::string::npos || text.find("allocation size overflow") != std::string::npos) {
        failure.kind = SandboxFailure::Kind::Memory;
        failure.message = memory_message;
    }
    if (!failure.message.empty()) return failure;
    // The program's own text: one line, its control characters escaped, shortened.
    if (text.size() < kMaxExceptionTextBytes) text += text_after_nul(cx, exception.exception());
    failure.message = core::printable_excerpt(text, kMaxExceptionTextBytes);
    return failure;
}

// Runs the job in a new global; a failure is described while its realm is
// still entered, which the engine needs to read the pending exception.
SandboxOutcome run_job(JSContext* cx, PromiseJobs& promise_jobs, const Watchdog& watchdog,
                       const std::string& installer, const std::string& filename, const std::string& source,
                       const SandboxLimits& limits) {
    SandboxOutcome outcome;
    if (watchdog.cancelled.load()) {  // before it started
        outcome.failure = describe_failure(cx, watchdog, limits, filename);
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
        outcome.failure = describe_failure(cx, watchdog, limits, filename);
        JS_ClearPendingException(cx);
        return outcome;
    };
    std::string hardening = kSandboxHardeningScript;
    hardening.replace(hardening.find("%MAX_COMPARISONS%"), 17, std::to_string(kMaxSearchComparisons));
    hardening.replace(hardening.find("%MAX_MARK_RUN%"), 14, std::to_string(kMaxCombiningMarkRun));
    JS::RootedValue value(cx);
    if (!JS::InitRealmStandardClasses(cx) || !evaluate(cx, "<sandbox>", hardening, &value)) return failed();
    JS::RootedValue install(cx);
    if (!evaluate(cx, "<builder>", installer, &install)) return failed();
    JS::RootedValue global_value(cx, JS::ObjectValue(*global));
    JS::RootedValue finish(cx);
    if (!JS_CallFunctionValue(cx, nullptr, install, JS::HandleValueArray(global_value), &finish)) return failed();
    if (!evaluate(cx, filename.c_str(), source, &value)) return failed();
    // What the script left to its promises runs now, to the end, before the result is read.
    if (!promise_jobs.run(cx)) return failed();
    JS::RootedValue result(cx);
    if (watchdog.unhandled_rejections > 0) {
        outcome.failure.message = "a promise was rejected and never handled (import() is not available to programs)";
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
    ThreadContext& thread = thread_context();
    JSContext* cx = thread.get();
    // The job's memory is what JobMemory counts; the engine's own cap on its
    // collected heap is only a backstop, above the limit: an engine at its cap
    // collects over and over and barely runs, rather than failing.
    JS_SetGCParameter(cx, JSGC_MAX_BYTES,
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(limits.memory_bytes, UINT32_MAX / 2) * 2));
    // Collect once a quarter of the limit has been taken from the C heap, well
    // before the heap ceiling below refuses: garbage should not be what fills it.
    JS_SetGCParameter(cx, JSGC_MALLOC_THRESHOLD_BASE,
                      static_cast<std::uint32_t>(std::max<std::uint64_t>(limits.memory_bytes / 4 >> 20, 1)));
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

    SandboxOutcome outcome;
    {
        // One builtin call can ask for far more than the limit at once (the
        // watchdog sees only what a call leaves): on this thread the engine
        // gets no block of the C heap larger than the limit. A call that makes
        // many blocks stops at sixteen times the limit in all, a backstop set
        // far above what garbage the collector has not freed yet can reach
        // (which counts here, unlike in the watchdog's measure). A job that
        // met a refusal fails, even when the program caught the report.
        const std::uint64_t limit = std::min<std::uint64_t>(limits.memory_bytes, INT64_MAX / 32);
        const EngineHeapCeiling heap(engine_heap_bytes() + static_cast<std::int64_t>(limit * 16),
                                     static_cast<std::size_t>(limit));
        outcome = run_job(cx, thread.promise_jobs(), *watchdog, installer, filename, source, limits);
        if (heap.reached() && !watchdog->cancelled.load() && !watchdog->expired.load()) {
            outcome.ok = false;
            outcome.failure = {SandboxFailure::Kind::Memory,
                               "the program used more than its memory limit of " +
                                   std::to_string(limits.memory_bytes) + " bytes",
                               0, 0};
        }
        thread.promise_jobs().clear();
    }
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
    refuse_engine_of_a_parent();
    auto job = std::make_shared<std::packaged_task<SandboxOutcome()>>(
        [&] { return run_on_javascript_thread(installer, filename, source, limits, cancel); });
    std::future<SandboxOutcome> done = job->get_future();
    core::Runtime::instance().javascript_thread().post([job] { (*job)(); });
    try {
        return done.get();
    } catch (const std::future_error&) {
        // The thread stopped with the compile still queued (interpreter exit).
        throw std::runtime_error("the JavaScript thread stopped before the compile started: the interpreter is exiting");
    }
}

}  // namespace tovaline::program
