#include "claim_holder.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace tovaline::sqlite {

namespace {

std::string read_first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string pid_namespace() {
    char link[128];
    const ssize_t size = readlink("/proc/self/ns/pid", link, sizeof link);
    return size > 0 ? std::string(link, static_cast<std::size_t>(size)) : std::string();
}

struct ProcessStat {
    char state;
    std::string start_time;
};

// Fields 3 (state) and 22 (start time, in clock ticks since boot) of
// /proc/<pid>/stat. The command name (field 2) is in parentheses and may hold
// spaces and parentheses itself: fields are counted from the last ')'.
std::optional<ProcessStat> read_stat(const std::string& pid) {
    std::ifstream file("/proc/" + pid + "/stat");
    if (!file) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return std::nullopt;
    ProcessStat stat{text[name_end + 2], {}};
    std::size_t at = name_end + 2;
    for (int field = 3; field < 22; ++field) {
        at = text.find(' ', at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    stat.start_time = text.substr(at, text.find(' ', at) - at);
    return stat;
}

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
    const std::string boot = read_first_line("/proc/sys/kernel/random/boot_id");
    const std::string space = pid_namespace();
    const std::string id = std::to_string(pid);
    const std::optional<ProcessStat> stat = read_stat(id);
    if (boot.empty() || space.empty() || !stat) return {};
    return boot + "/" + space + "/" + id + "/" + stat->start_time;
}

}  // namespace

const std::string& this_process_holder() {
    // Made again in a forked child, whose pid differs.
    thread_local pid_t made_for = 0;
    thread_local std::string holder;
    const pid_t pid = getpid();
    if (made_for != pid) {
        holder = make_holder(pid);
        made_for = pid;
    }
    return holder;
}

HolderState holder_state(const std::string& holder) {
    const std::vector<std::string_view> theirs = fields(holder);
    const std::vector<std::string_view> mine = fields(this_process_holder());
    if (theirs.size() != 4 || mine.size() != 4 || theirs[0] != mine[0] || theirs[1] != mine[1]) {
        return HolderState::unknown;
    }
    int pid = 0;
    const std::string_view digits = theirs[2];
    if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc() || pid <= 0) {
        return HolderState::unknown;
    }
    const std::optional<ProcessStat> stat = read_stat(std::to_string(pid));
    if (!stat || stat->start_time != theirs[3] || stat->state == 'Z' || stat->state == 'X') return HolderState::gone;
    return stat->state == 'T' || stat->state == 't' ? HolderState::stopped : HolderState::running;
}

}  // namespace tovaline::sqlite
