#include "tovaline/core/fiber.hpp"
#include "tovaline/core/fiber_local.hpp"

#include <boost/context/detail/fcontext.hpp>

#include <cxxabi.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TOVALINE_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define TOVALINE_FIBER_TSAN 1
#endif

namespace tovaline::core {

namespace fcontext = boost::context::detail;

namespace {

std::atomic<std::size_t> fibers_alive{0};

// What the calling thread runs: the fiber (null off fibers) and the locals its
// code sees, the fiber's or the thread's own (null until the thread first asks).
struct Running {
    Fiber* fiber = nullptr;
    FiberLocalSlots* locals = nullptr;
};
thread_local Running running;

// The C++ runtime's per-thread record of exceptions (the Itanium ABI's
// __cxa_eh_globals): the exceptions being handled, innermost first, and the
// number thrown and not yet caught. A fiber keeps its own across switches.
struct ExceptionsInFlight {
    void* caught = nullptr;
    unsigned int uncaught = 0;
};

ExceptionsInFlight& thread_exceptions() noexcept {
    return *reinterpret_cast<ExceptionsInFlight*>(abi::__cxa_get_globals());
}

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Stacks of finished fibers, kept for the next ones: a new mapping costs two
// system calls and the page faults of its first use. Few are kept, so the
// memory a burst of runs touched goes back once the burst is over.
class StackCache {
public:
    static constexpr std::size_t kKept = 16;

    void* take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return nullptr;
        void* base = free_.back();
        free_.pop_back();
        return base;
    }

    // False when full: the caller unmaps it.
    bool give(void* base) {
        std::lock_guard lock(mutex_);
        if (free_.size() >= kKept) return false;
        free_.push_back(base);
        return true;
    }

    // In the child of a fork(), while it has one thread: another thread of the
    // parent may have held the lock, with the list half changed. The stacks
    // listed stay mapped, unused.
    void forget_in_child() noexcept {
        new (&mutex_) std::mutex;
        new (&free_) std::vector<void*>;
    }

private:
    std::mutex mutex_;
    std::vector<void*> free_;
};

// Never destroyed: a fiber may end during static destruction.
StackCache* const made_stack_cache = new StackCache;

StackCache& stack_cache() {
    [[maybe_unused]] static const int registered =
        pthread_atfork(nullptr, nullptr, [] { made_stack_cache->forget_in_child(); });
    return *made_stack_cache;
}

// Where a fiber's job is, as its wakers and its home see it, and the one table
// of how each event moves it. The job's number travels with the state, so a
// wake-up for a job that has finished finds another number and does nothing.
//
//   state \ event  wake            resume    switched out    job returned   restart
//   fresh          fresh           running   -               -              -
//   idle           ready (home)    -         -               -              -
//   ready          ready           running   -               -              -
//   running        running_woken   -         idle            finished       -
//   running_woken  running_woken   -         ready (home)    finished       -
//   finished       finished        -         -               -              fresh (next job)
//
// fresh: given a job it has not begun; idle: suspended, nobody has woken it;
// ready: suspended and woken, its home told; running_woken: woken while it
// ran, its home told once it has switched out, so that no thread resumes it
// before the thread it runs on has left its stack. "(home)": the transition
// tells the home the fiber is ready. "-": cannot happen; the process stops.
enum class FiberState : std::uint8_t { fresh, idle, ready, running, running_woken, finished, impossible };
enum class FiberEvent : std::uint8_t { wake, resume, switched_out, job_returned, restart };

constexpr std::size_t kFiberStates = 6;
constexpr std::size_t kFiberEvents = 5;

constexpr FiberState kFiberTransitions[kFiberStates][kFiberEvents] = {
    // wake                     resume                  switched_out             job_returned             restart
    {FiberState::fresh,         FiberState::running,    FiberState::impossible,  FiberState::impossible,  FiberState::impossible},
    {FiberState::ready,         FiberState::impossible, FiberState::impossible,  FiberState::impossible,  FiberState::impossible},
    {FiberState::ready,         FiberState::running,    FiberState::impossible,  FiberState::impossible,  FiberState::impossible},
    {FiberState::running_woken, FiberState::impossible, FiberState::idle,        FiberState::finished,    FiberState::impossible},
    {FiberState::running_woken, FiberState::impossible, FiberState::ready,       FiberState::finished,    FiberState::impossible},
    {FiberState::finished,      FiberState::impossible, FiberState::impossible,  FiberState::impossible,  FiberState::fresh},
};

// Whether the transition from `from` to `to` is the one that tells the home.
constexpr bool tells_home(FiberState from, FiberState to) {
    return to == FiberState::ready && from != FiberState::ready;
}

}  // namespace

// The state and the job's number in one word, so that both change at once.
struct detail::FiberControl {
    static constexpr unsigned kStateBits = 8;
    static constexpr std::uint64_t kAnyJob = ~std::uint64_t{0};

    explicit FiberControl(Fiber& owner) noexcept : fiber(owner) {}

    static FiberState state_of(std::uint64_t word) noexcept { return static_cast<FiberState>(word & 0xff); }
    static std::uint64_t job_of(std::uint64_t word) noexcept { return word >> kStateBits; }

    std::uint64_t job() const noexcept { return job_of(word.load(std::memory_order_acquire)); }

    // Applies `event` to job `job` (kAnyJob: the fiber's own events, always
    // of its current job); the state it left, or nothing when `job` is not the
    // current one (a wake-up that came after its job finished).
    std::optional<FiberState> apply(FiberEvent event, std::uint64_t job) noexcept {
        std::uint64_t seen = word.load(std::memory_order_acquire);
        for (;;) {
            if (job != kAnyJob && job_of(seen) != job) return std::nullopt;
            const FiberState from = state_of(seen);
            const FiberState to = kFiberTransitions[static_cast<std::size_t>(from)][static_cast<std::size_t>(event)];
            if (to == FiberState::impossible) {
                std::fprintf(stderr, "tovaline: fiber event %d in state %d cannot happen\n", static_cast<int>(event),
                             static_cast<int>(from));
                std::abort();
            }
            const std::uint64_t next_job = event == FiberEvent::restart ? job_of(seen) + 1 : job_of(seen);
            const std::uint64_t next = (next_job << kStateBits) | static_cast<std::uint64_t>(to);
            if (word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
                if (tells_home(from, to)) fiber.home_.ready(fiber);
                return from;
            }
        }
    }

    // Only ever dereferenced by the transition that tells the home: the fiber
    // is then suspended in the job that was woken, so it is alive.
    Fiber& fiber;
    std::atomic<std::uint64_t> word{static_cast<std::uint64_t>(FiberState::fresh)};
};

struct Fiber::Stack {
    // The mapping: a guard page, then the usable stack.
    void* base = nullptr;
    std::size_t mapped = 0;

    Stack() : mapped(kStackBytes + page_size()) {
        base = stack_cache().take();
        if (base != nullptr) return;
        base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                    -1, 0);
        if (base == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "a run's stack could not be reserved");
        if (mprotect(base, page_size(), PROT_NONE) != 0) {
            const int error = errno;
            munmap(base, mapped);
            throw std::system_error(error, std::generic_category(), "a run's stack could not be reserved");
        }
    }
    ~Stack() {
        if (!stack_cache().give(base)) munmap(base, mapped);
    }
    char* low() const noexcept { return static_cast<char*>(base) + page_size(); }
    char* high() const noexcept { return static_cast<char*>(base) + mapped; }
};

// The two contexts a switch moves between, and what the sanitizers are told of
// each (they must know which stack is live, or they report the other's frames).
struct Fiber::Switch {
    fcontext::fcontext_t fiber{};   // where resume() continues the fiber
    fcontext::fcontext_t thread{};  // where suspend() continues the thread
    ExceptionsInFlight exceptions;  // the fiber's while it is switched out
#if TOVALINE_FIBER_ASAN
    void* fiber_fake_stack = nullptr;
    void* thread_fake_stack = nullptr;
    const void* thread_low = nullptr;
    std::size_t thread_size = 0;
#endif
#if TOVALINE_FIBER_TSAN
    void* tsan_fiber = nullptr;
    void* tsan_thread = nullptr;
#endif
};

// The fiber's first frame: runs the job, then goes back to the thread for good.
struct FiberEntry {
    static void arrived(Fiber& self) {
#if TOVALINE_FIBER_ASAN
        __sanitizer_finish_switch_fiber(self.switch_->fiber_fake_stack, &self.switch_->thread_low,
                                        &self.switch_->thread_size);
#else
        (void)self;
#endif
    }

    static void run(fcontext::transfer_t from) {
        Fiber& self = *static_cast<Fiber*>(from.data);
        self.switch_->thread = from.fctx;
        arrived(self);
        try {
            self.job_();
        } catch (const std::exception& escaped) {
            std::fprintf(stderr, "tovaline: a run on a fiber let an exception escape: %s\n", escaped.what());
        } catch (...) {
            std::fprintf(stderr, "tovaline: a run on a fiber let an exception escape\n");
        }
        // What the job and the fiber's locals hold is released here, on the
        // fiber's own stack, where a local's destructor may still wait.
        self.job_ = nullptr;
        self.locals_.clear();
        self.job_returned_ = true;
#if TOVALINE_FIBER_ASAN
        __sanitizer_start_switch_fiber(nullptr, self.switch_->thread_low, self.switch_->thread_size);
#endif
#if TOVALINE_FIBER_TSAN
        __tsan_switch_to_fiber(self.switch_->tsan_thread, 0);
#endif
        fcontext::jump_fcontext(self.switch_->thread, nullptr);
        std::terminate();  // a finished fiber is never resumed
    }
};

Fiber::Fiber(std::function<void()>&& job, FiberHome& home)
    : home_(home),
      stack_(std::make_unique<Stack>()),
      switch_(std::make_unique<Switch>()),
      job_(std::move(job)),
      control_(std::make_shared<detail::FiberControl>(*this)) {
    switch_->fiber = fcontext::make_fcontext(stack_->high(), kStackBytes, &FiberEntry::run);
#if TOVALINE_FIBER_TSAN
    switch_->tsan_fiber = __tsan_create_fiber(0);
#endif
    fibers_alive.fetch_add(1, std::memory_order_relaxed);
}

void Fiber::restart(std::function<void()>&& job) {
    job_ = std::move(job);
    job_returned_ = false;
    control_->apply(FiberEvent::restart, detail::FiberControl::kAnyJob);
    switch_->fiber = fcontext::make_fcontext(stack_->high(), kStackBytes, &FiberEntry::run);
    // The job before left its first frame for good: the sanitizers start the new one afresh.
#if TOVALINE_FIBER_ASAN
    switch_->fiber_fake_stack = nullptr;
#endif
#if TOVALINE_FIBER_TSAN
    __tsan_destroy_fiber(switch_->tsan_fiber);
    switch_->tsan_fiber = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#if TOVALINE_FIBER_TSAN
    __tsan_destroy_fiber(switch_->tsan_fiber);
#endif
    // A fiber abandoned while suspended (the process is stopping and it never
    // woke) keeps its stack: frames on it may still be reached.
    const FiberState state = detail::FiberControl::state_of(control_->word.load(std::memory_order_acquire));
    if (state != FiberState::fresh && state != FiberState::finished) (void)stack_.release();
    fibers_alive.fetch_sub(1, std::memory_order_relaxed);
}

bool Fiber::resume() {
    control_->apply(FiberEvent::resume, detail::FiberControl::kAnyJob);
    const Running outside = running;
    running = {this, &locals_};
    // The fiber's exceptions replace the thread's while it runs: a handler it
    // suspended in may have begun on another thread, and another fiber's
    // handler may have run on this one since.
    ExceptionsInFlight& exceptions = thread_exceptions();
    const ExceptionsInFlight thread_own = exceptions;
    exceptions = switch_->exceptions;
#if TOVALINE_FIBER_ASAN
    __sanitizer_start_switch_fiber(&switch_->thread_fake_stack, stack_->low(), kStackBytes);
#endif
#if TOVALINE_FIBER_TSAN
    switch_->tsan_thread = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(switch_->tsan_fiber, 0);
#endif
    const fcontext::transfer_t back = fcontext::jump_fcontext(switch_->fiber, this);
#if TOVALINE_FIBER_ASAN
    __sanitizer_finish_switch_fiber(switch_->thread_fake_stack, nullptr, nullptr);
#endif
    switch_->exceptions = exceptions;
    exceptions = thread_own;
    running = outside;
    if (job_returned_) {
        switch_->exceptions = {};
        control_->apply(FiberEvent::job_returned, detail::FiberControl::kAnyJob);
        return true;
    }
    switch_->fiber = back.fctx;
    // Switched out: from here another thread may resume it (the table tells
    // the home at once if it was woken while it ran).
    control_->apply(FiberEvent::switched_out, detail::FiberControl::kAnyJob);
    return false;
}

void Fiber::suspend() {
#if TOVALINE_FIBER_ASAN
    __sanitizer_start_switch_fiber(&switch_->fiber_fake_stack, switch_->thread_low, switch_->thread_size);
#endif
#if TOVALINE_FIBER_TSAN
    __tsan_switch_to_fiber(switch_->tsan_thread, 0);
#endif
    const fcontext::transfer_t back = fcontext::jump_fcontext(switch_->thread, nullptr);
    switch_->thread = back.fctx;
    FiberEntry::arrived(*this);
}

FiberWaker Fiber::waker() const { return FiberWaker(control_, control_->job()); }

void FiberWaker::wake() const noexcept {
    if (control_) control_->apply(FiberEvent::wake, job_);
}

Fiber* Fiber::current() noexcept { return running.fiber; }

const char* Fiber::stack_low() const noexcept { return stack_->low(); }

std::size_t Fiber::stack_size() const noexcept { return kStackBytes; }

std::size_t Fiber::alive() noexcept { return fibers_alive.load(std::memory_order_relaxed); }

void FiberLocalSlots::clear() noexcept {
    // Newest slot first; a destructor that uses another local finds it anew,
    // and that one is destroyed in turn.
    while (made_ != 0) {
        const int slot = std::bit_width(made_) - 1;
        made_ &= ~(1U << slot);
        Value& value = values_[static_cast<std::size_t>(slot)];
        std::exchange(value.destroy, nullptr)(value.bytes);
    }
}

FiberLocalSlots& detail::running_locals() noexcept {
    if (running.locals != nullptr) return *running.locals;
    thread_local FiberLocalSlots own;
    running.locals = &own;
    return own;
}

std::size_t next_fiber_local_slot() {
    static std::atomic<std::size_t> next{0};
    const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
    if (slot >= FiberLocalSlots::kSlots) throw std::length_error("more fiber-local values than FiberLocalSlots::kSlots");
    return slot;
}

}  // namespace tovaline::core
