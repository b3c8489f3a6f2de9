#include "claim_holder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "boot_clock.hpp"

namespace tovaline::sqlite {

namespace {

// Whether /proc shows this process's pid namespace: its "self" is this
// process's pid as the process itself knows it. (A /proc mounted for another
// namespace names this process by another number, and its entry for this
// process's pid is some other process.)
bool proc_is_ours() {
    char link[32];
    const ssize_t size = ::readlink("/proc/self", link, sizeof link);
    if (size <= 0) return false;
    pid_t shown = 0;
    const auto parsed = std::from_chars(link, link + size, shown);
    return parsed.ec == std::errc() && parsed.ptr == link + size && shown == ::getpid();
}

std::string pid_namespace() {
    char link[128];
    const ssize_t size = ::readlink("/proc/self/ns/pid", link, sizeof link);
    return size > 0 ? std::string(link, static_cast<std::size_t>(size)) : std::string();
}

struct ProcessStat {
    char state;
    std::string start_time;
};

// What reading /proc/<pid>/stat gave: the fields, or why there are none
// (errno; 0 when the text was not as expected).
struct StatRead {
    std::optional<ProcessStat> stat;
    int error = 0;
};

// Fields 3 (state) and 22 (start time, in clock ticks since boot) of
// /proc/<pid>/stat. The command name (field 2) is in parentheses and may hold
// spaces and parentheses itself: fields are counted from the last ')'.
StatRead read_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return {std::nullopt, errno};
    std::string text;
    char chunk[512];
    for (;;) {
        const ssize_t size = ::read(file, chunk, sizeof chunk);
        if (size < 0) {
            const int error = errno;
            ::close(file);
            return {std::nullopt, error};
        }
        if (size == 0) break;
        text.append(chunk, static_cast<std::size_t>(size));
    }
    ::close(file);
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return {};
    ProcessStat stat{text[name_end + 2], {}};
    std::size_t at = name_end + 2;
    for (int field = 3; field < 22; ++field) {
        at = text.find(' ', at);
        if (at == std::string::npos) return {};
        ++at;
    }
    stat.start_time = text.substr(at, text.find(' ', at) - at);
    if (stat.start_time.empty()) return {};
    return {std::move(stat), 0};
}

// Whether the kernel says no process has `pid` in this process's namespace.
// Unlike /proc it needs no file descriptor and sees through a hidepid mount.
bool no_such_process(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A holder's fields: boot id, namespace, pid, start time, joined by '/',
// which none of them holds.
std::vector<std::string_view> fields(std::string_view holder) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = holder.find('/', at);
        parts.push_back(holder.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

std::string make_holder(pid_t pid) {
    if (!proc_is_ours()) return {};
    const std::string& boot = this_boot();
    const std::string space = pid_namespace();
    const StatRead read = read_stat(pid);
    if (boot.empty() || space.empty() || !read.stat) return {};
    return boot + "/" + space + "/" + std::to_string(pid) + "/" + read.stat->start_time;
}

}  // namespace

const std::string& this_process_holder() {
    // Made again in a forked child, whose pid differs, and until it could be
    // made (its files could not be read, for want of file descriptors say).
    thread_local pid_t made_for = 0;
    thread_local std::string holder;
    const pid_t pid = ::getpid();
    if (made_for != pid || holder.empty()) {
        holder = make_holder(pid);
        made_for = pid;
    }
    return holder;
}

HolderState holder_state(const std::string& holder) {
    const std::vector<std::string_view> theirs = fields(holder);
    // Empty unless this process's /proc is its namespace's (see this_process_holder).
    const std::vector<std::string_view> mine = fields(this_process_holder());
    if (theirs.size() != 4 || mine.size() != 4 || theirs[0] != mine[0] || theirs[1] != mine[1]) {
        return HolderState::unknown;
    }
    pid_t pid = 0;
    const std::string_view digits = theirs[2];
    if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc() || pid <= 0) {
        return HolderState::unknown;
    }
    if (no_such_process(pid)) return HolderState::gone;
    const StatRead read = read_stat(pid);
    if (!read.stat) {
        // Its entry went as it was read (the process died meanwhile), or is
        // hidden (hidepid), or could not be opened (out of file descriptors,
        // permission): only the first is proof, and the kernel tells which.
        return no_such_process(pid) ? HolderState::gone : HolderState::unknown;
    }
    if (read.stat->start_time != theirs[3] || read.stat->state == 'Z' || read.stat->state == 'X') return HolderState::gone;
    return read.stat->state == 'T' || read.stat->state == 't' ? HolderState::stopped : HolderState::running;
}

}  // namespace tovaline::sqlite
