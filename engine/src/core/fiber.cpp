#include "tovaline/core/fiber.hpp"
#include "tovaline/core/fiber_local.hpp"

#include <boost/context/detail/fcontext.hpp>

#include <cxxabi.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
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

}  // namespace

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
        self.finished_ = true;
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
    : home_(home), stack_(std::make_unique<Stack>()), switch_(std::make_unique<Switch>()), job_(std::move(job)) {
    switch_->fiber = fcontext::make_fcontext(stack_->high(), kStackBytes, &FiberEntry::run);
#if TOVALINE_FIBER_TSAN
    switch_->tsan_fiber = __tsan_create_fiber(0);
#endif
    fibers_alive.fetch_add(1, std::memory_order_relaxed);
}

void Fiber::restart(std::function<void()>&& job) {
    job_ = std::move(job);
    started_ = false;
    finished_ = false;
    state_.store(State::idle, std::memory_order_relaxed);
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
    if (started_ && !finished_) (void)stack_.release();
    fibers_alive.fetch_sub(1, std::memory_order_relaxed);
}

bool Fiber::resume() {
    state_.store(State::running, std::memory_order_relaxed);
    started_ = true;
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
    if (finished_) {
        switch_->exceptions = {};
        state_.store(State::finished, std::memory_order_release);
        return true;
    }
    switch_->fiber = back.fctx;
    // Switched out: from here another thread may resume it.
    State expected = State::running;
    if (!state_.compare_exchange_strong(expected, State::idle, std::memory_order_acq_rel)) {
        // Woken while it ran: it is ready again.
        state_.store(State::ready, std::memory_order_release);
        home_.ready(*this);
    }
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

void Fiber::wake() noexcept {
    State seen = state_.load(std::memory_order_acquire);
    for (;;) {
        State next;
        switch (seen) {
            case State::idle: next = State::ready; break;
            case State::running: next = State::running_woken; break;
            default: return;  // already on its way, or finished
        }
        if (state_.compare_exchange_weak(seen, next, std::memory_order_acq_rel)) break;
    }
    if (seen == State::idle) home_.ready(*this);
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
