#include "boot_clock.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tovaline::sqlite {

namespace {

std::string read_boot_id() {
    const int file = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (file < 0) return {};
    char text[64];
    const ssize_t size = ::read(file, text, sizeof text);
    ::close(file);
    std::string id(text, size > 0 ? static_cast<std::size_t>(size) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

}  // namespace

const std::string& this_boot() {
    // Read again until it could be read once (out of file descriptors, say):
    // until then leases name no boot and are judged by the system clock.
    thread_local std::string boot;
    if (boot.empty()) boot = read_boot_id();
    return boot;
}

std::int64_t boot_clock_ms() {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) throw std::runtime_error("SqliteCheckpointStore: the boot-time clock cannot be read");
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tovaline::sqlite
