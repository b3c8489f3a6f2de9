#include "task_drivers.hpp"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "tovaline/core/fiber.hpp"
#include "tovaline/core/fiber_executor.hpp"
#include "tovaline/core/fiber_local.hpp"
#include "tovaline/core/frame_recycling.hpp"
#include "tovaline/core/wait_probe.hpp"

namespace tovaline::graph {

namespace {

// Idle drivers a level keeps; a driver that ends its task while this many wait ends too.
constexpr std::size_t kIdleDriversKept = 8;

// A parked driver: resuming it runs it in place until it parks again or waits.
struct Parked {
    virtual ~Parked() = default;
    virtual void resume() = 0;
};

template <class Handler>
struct ParkedHandler final : Parked {
    explicit ParkedHandler(Handler h) : handler(std::in_place, std::move(h)) {}
    void resume() override { std::move(*handler)(); }
    std::optional<Handler> handler;  // filled again when the box is reused
};

struct Driver {
    explicit Driver(TaskDrivers::Lease::Level& owner) : level(owner) {}
    TaskDrivers::Lease::Level& level;
    std::unique_ptr<Parked> parked;            // set while idle
    std::optional<asio::awaitable<void>> work;  // empty when resumed: the driver ends
    TaskEnded ended = nullptr;
    void* owner = nullptr;
    std::size_t task = 0;
};

}  // namespace

// A level runs its drivers on an I/O context of its own on a plain thread,
// and on a queue only its fiber drains for a run on a fiber (fiber_executor.hpp),
// so that a run waiting for its tasks gives its thread to other runs.
struct TaskDrivers::Lease::Level {
    std::optional<asio::io_context> io;             // a thread's level
    std::shared_ptr<core::FiberQueue> fiber_queue;  // a fiber's level
    asio::any_io_executor fiber_executor;
    std::vector<Driver*> idle;  // owned by their coroutines' completion handlers
    std::size_t running = 0;
    // The box of a driver resumed here whose handler has run, for the next
    // driver that parks: a task costs no allocation to park its driver.
    std::unique_ptr<Parked> spare_parked;

    explicit Level(core::Fiber* fiber) {
        if (fiber == nullptr) {
            io.emplace(1);
            return;
        }
        fiber_queue = std::make_shared<core::FiberQueue>(*fiber);
        fiber_executor = core::FiberExecutor::watched_by_runtime(fiber_queue);
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    // Every driver is idle here (a lease waits for its tasks): each is resumed
    // without work, ends, and its completion handler frees it. The context
    // then runs until nothing counts as work on it: a pool thread that handed
    // a task its result may still hold a work guard on it, which it releases
    // only after the task has ended (a lease stops waiting at that end, not at
    // the guard's release, since its drivers count as work for their life).
    ~Level() {
        for (Driver* driver : std::exchange(idle, {})) std::exchange(driver->parked, nullptr)->resume();
        if (fiber_queue) {
            fiber_queue->poll();
            fiber_queue->close();
            return;
        }
        io->restart();
        io->run();
    }

    void spawn(asio::awaitable<void> driver, std::unique_ptr<Driver> owned) {
        auto freed = [owned = std::move(owned)](std::exception_ptr) {};
        if (fiber_queue) {
            asio::co_spawn(fiber_executor, std::move(driver), std::move(freed));
        } else {
            asio::co_spawn(*io, std::move(driver), std::move(freed));
        }
    }

    void poll() {
        if (fiber_queue) {
            fiber_queue->poll();
            return;
        }
        io->restart();
        io->poll();
    }

    void run_one() {
        if (fiber_queue) {
            fiber_queue->wait_and_poll();
            return;
        }
        io->restart();
        core::run_one_probed(*io);
    }
};

namespace {

using Level = TaskDrivers::Lease::Level;

asio::awaitable<void> park(Driver& driver) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&driver](auto handler) {
            using Box = ParkedHandler<decltype(handler)>;
            std::unique_ptr<Parked>& spare = driver.level.spare_parked;
            if (!spare) {
                driver.parked = std::make_unique<Box>(std::move(handler));
                return;
            }
            // Every box was made here, for this one handler type.
            static_cast<Box&>(*spare).handler.emplace(std::move(handler));
            driver.parked = std::move(spare);
        },
        asio::use_awaitable);
}

asio::awaitable<void> drive(Driver& driver) {
    for (;;) {
        std::exception_ptr error;
        try {
            asio::awaitable<void> work = std::move(*driver.work);
            driver.work.reset();
            co_await std::move(work);
        } catch (...) {
            error = std::current_exception();
        }
        Level& level = driver.level;
        --level.running;
        driver.ended(driver.owner, driver.task, std::move(error));
        if (level.idle.size() >= kIdleDriversKept) co_return;
        level.idle.push_back(&driver);
        co_await park(driver);
        if (!driver.work) co_return;
    }
}

}  // namespace

// The levels of this thread, or of the run on a fiber, one per depth of nesting.
class TaskDrivers::Lease::Levels {
public:
    // A level's context is restarted where it is run (poll, run_one): a task
    // that never waits needs no restart, and no lock of the context's.
    Level& acquire() {
        if (depth_ == levels_.size()) levels_.push_back(std::make_unique<Level>(core::Fiber::current()));
        return *levels_[depth_++];
    }
    void release() noexcept { --depth_; }

    // A fiber's levels handed on to the next run on the same thread: their
    // queues are its now.
    void serve(core::Fiber& fiber) {
        for (auto& level : levels_) level->fiber_queue->serve(fiber);
    }

private:
    std::vector<std::unique_ptr<Level>> levels_;
    std::size_t depth_ = 0;
};

namespace {

using ThreadLevels = TaskDrivers::Lease::Levels;

// The levels of the run now on a fiber. Making levels (their queues, their
// drivers) costs more than a short run's own work, so a finished run's levels
// go back to its thread, for the next run that starts there.
class FiberLevels {
public:
    FiberLevels() {
        std::vector<std::unique_ptr<ThreadLevels>>& spare = spare_levels();
        if (core::Fiber* fiber = core::Fiber::current(); fiber != nullptr && !spare.empty()) {
            levels_ = std::move(spare.back());
            spare.pop_back();
            levels_->serve(*fiber);
        } else {
            levels_ = std::make_unique<ThreadLevels>();
        }
    }
    ~FiberLevels() {
        std::vector<std::unique_ptr<ThreadLevels>>& spare = spare_levels();
        if (core::Fiber::current() != nullptr && spare.size() < kSpareLevelsKept) spare.push_back(std::move(levels_));
    }
    FiberLevels(const FiberLevels&) = delete;
    FiberLevels& operator=(const FiberLevels&) = delete;

    ThreadLevels& get() noexcept { return *levels_; }

private:
    // Runs on fibers that end while this many are kept leave theirs to be destroyed.
    static constexpr std::size_t kSpareLevelsKept = 8;

    // The calling thread's: used at once and never across a suspension (a run
    // may end on another thread than it started on, and gives its levels there).
    static std::vector<std::unique_ptr<ThreadLevels>>& spare_levels() {
        thread_local std::vector<std::unique_ptr<ThreadLevels>> spare;
        return spare;
    }

    std::unique_ptr<ThreadLevels> levels_;
};

const core::FiberLocal<FiberLevels> thread_levels;

}  // namespace

// Handed tasks start outside any I/O context's run, where asio would
// allocate every frame of theirs anew: the thread keeps freed ones instead.
TaskDrivers::Lease::Lease() : levels_(thread_levels.get().get()), level_(levels_.acquire()) {
    core::reuse_frames_on_this_thread();
}

TaskDrivers::Lease::~Lease() { levels_.release(); }

std::size_t TaskDrivers::Lease::running() const noexcept { return level_.running; }

void TaskDrivers::Lease::start(asio::awaitable<void> work, TaskEnded ended, void* owner, std::size_t task) {
    Level& level = level_;
    ++level.running;
    if (level.idle.empty()) {
        auto owned = std::make_unique<Driver>(level);
        Driver& driver = *owned;
        driver.work.emplace(std::move(work));
        driver.ended = ended;
        driver.owner = owner;
        driver.task = task;
        level.spawn(drive(driver), std::move(owned));
        poll();
        return;
    }
    Driver& driver = *level.idle.back();
    level.idle.pop_back();
    driver.work.emplace(std::move(work));
    driver.ended = ended;
    driver.owner = owner;
    driver.task = task;
    // Taken out first: the driver parks again, into the same slot, before this returns.
    std::unique_ptr<Parked> parked = std::move(driver.parked);
    parked->resume();
    // Its handler has run (the driver may be gone): the box serves the next park here.
    if (!level.spare_parked) level.spare_parked = std::move(parked);
}

void TaskDrivers::Lease::poll() { level_.poll(); }

void TaskDrivers::Lease::finish() {
    while (level_.running > 0) level_.run_one();
}

}  // namespace tovaline::graph
