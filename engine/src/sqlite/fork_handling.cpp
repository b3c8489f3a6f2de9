#include "fork_handling.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tovaline::sqlite {

namespace {

// SQLite's process-wide mutexes that its core and its built-in VFS take: they
// guard its memory statistics, the unix VFS's list of open files (with the
// POSIX locks each holds), the random number generator, the list of VFSes and
// the shared caches. A thread of the parent inside SQLite at the fork (every
// allocation takes the memory one) leaves it held in the child for good.
// Those for applications and extensions (APP1..3, VFS2, VFS3) are theirs to
// handle, and may be held for long.
//
// They are taken by a fork handler, not replaced by mutexes that reset in the
// child (sqlite3_config(SQLITE_CONFIG_MUTEX)): SQLite refuses that setting once
// initialised, which another user of the library in the process (Python's
// sqlite3 module) may have done first, and a mutex made afresh in the child
// leaves what it guarded half changed.
constexpr std::array kProcessWideMutexes{SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_PRNG,
                                         SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM,
                                         SQLITE_MUTEX_STATIC_MEM};

// SQLite nests these mutexes in an order it does not publish, so the handler
// never waits for one while it holds another: it tries them all and, when one
// is held, lets go of those it took and tries again; a thread holding one and
// waiting for another always gets it. They guard short updates (a
// connection's own mutex, held for a whole statement, is not among them), so a
// try succeeds within microseconds however long other threads spend inside
// SQLite. Should they still not all be taken after kTakeFor, the fork goes on
// without them and the child refuses SQLite altogether, rather than either
// process waiting for good.
constexpr auto kTakeFor = std::chrono::seconds(1);
constexpr auto kTryAgainAfter = std::chrono::microseconds(20);

}  // namespace

namespace detail {

// A database file a connection of this process has open.
struct OpenFile {
    const void* connection;
    dev_t device;
    ino_t inode;
    pid_t opened_in;  // another process than this one: the file was open at a fork
};

// The fork hook and what it shares with the stores, one of each for the whole
// process: this library is linked into more than one extension module (the
// test module too), and each inline member below is then one object in the
// process (a GNU unique symbol), the hook registered once. Every member is
// constant-initialised but the hook's registration, made at load.
struct SQLiteForkState {
    static void prepare() noexcept {
        taken_all = take_process_wide_mutexes();
        files_mutex.lock();
    }
    static void in_parent() noexcept {
        release_taken();
        files_mutex.unlock();
    }
    static void in_child() noexcept {
        release_taken();
        if (!taken_all) unusable = true;
        files_mutex.unlock();
    }

    static bool take_process_wide_mutexes() noexcept {
        const auto until = std::chrono::steady_clock::now() + kTakeFor;
        for (;;) {
            if (try_all()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(kTryAgainAfter);
        }
    }
    static bool try_all() noexcept {
        for (std::size_t i = 0; i < kProcessWideMutexes.size(); ++i) {
            sqlite3_mutex* mutex = sqlite3_mutex_alloc(kProcessWideMutexes[i]);  // a static one: nothing is made
            if (mutex != nullptr && sqlite3_mutex_try(mutex) != SQLITE_OK) {
                release_taken();
                return false;
            }
            taken[i] = mutex;
        }
        return true;
    }
    static void release_taken() noexcept {
        for (sqlite3_mutex*& mutex : taken) {
            if (mutex != nullptr) sqlite3_mutex_leave(std::exchange(mutex, nullptr));
        }
    }

    // Whether a connection that the parent of this forked process made has the file open.
    static bool open_in_the_parent(const char* filename) {
        struct stat file{};
        if (::stat(filename, &file) != 0) return false;  // not made yet: nobody has it open
        const pid_t self = ::getpid();
        std::lock_guard lock(files_mutex);
        if (open_files == nullptr) return false;
        return std::any_of(open_files->begin(), open_files->end(), [&](const OpenFile& open) {
            return open.opened_in != self && open.device == file.st_dev && open.inode == file.st_ino;
        });
    }

    static inline std::array<sqlite3_mutex*, kProcessWideMutexes.size()> taken{};
    static inline bool taken_all = false;
    static inline bool unusable = false;  // set in a child before any other thread exists there

    static inline std::mutex files_mutex;  // guards open_files; taken after SQLite's, and nothing is taken under it
    // Never freed: a connection may close after static destructors have run.
    static inline std::vector<OpenFile>* open_files = nullptr;

    // At load, while the process has one thread.
    static inline const int hook_registered = pthread_atfork(prepare, in_parent, in_child);
};

}  // namespace detail

using detail::OpenFile;
using detail::SQLiteForkState;

void check_sqlite_is_usable(const std::string& what) {
    if (!SQLiteForkState::unusable) return;
    throw std::runtime_error(what +
                             ": SQLite cannot be used in this forked process: another thread of its parent was "
                             "inside SQLite at the fork: use SQLite in the parent, or fork while no thread uses it");
}

bool open_in_the_parent(const std::string& path) { return SQLiteForkState::open_in_the_parent(path.c_str()); }

void record_open_file(const void* connection, const char* filename) {
    struct stat file{};
    if (filename == nullptr || *filename == '\0' || ::stat(filename, &file) != 0) return;  // in memory, or temporary
    std::lock_guard lock(SQLiteForkState::files_mutex);
    if (SQLiteForkState::open_files == nullptr) SQLiteForkState::open_files = new std::vector<OpenFile>();
    SQLiteForkState::open_files->push_back({connection, file.st_dev, file.st_ino, ::getpid()});
}

void forget_open_file(const void* connection) noexcept {
    const pid_t self = ::getpid();
    std::lock_guard lock(SQLiteForkState::files_mutex);
    if (SQLiteForkState::open_files == nullptr) return;
    std::erase_if(*SQLiteForkState::open_files,
                  [&](const OpenFile& open) { return open.connection == connection && open.opened_in == self; });
}

}  // namespace tovaline::sqlite
