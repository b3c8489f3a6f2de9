#pragma once
// The clocks a SQLite file's claims are counted on. Every process sharing a
// file is on one machine (its write-ahead log needs shared memory), so they
// all read one boot-time clock: CLOCK_BOOTTIME, which counts from the boot,
// suspends included, and which no step of the system clock (NTP,
// settimeofday) moves. Its readings compare only within one boot: a reading
// of another boot is told apart by the boot id written beside it.

#include <cstdint>
#include <string>

namespace tovaline::sqlite {

// This boot's id ("" when /proc/sys/kernel/random/boot_id cannot be read).
const std::string& this_boot();

// Milliseconds since this boot, suspends included.
std::int64_t boot_clock_ms();

// Unix milliseconds of the system clock: the only reading that compares
// across boots, for a lease written by another boot (or before leases named
// their boot).
std::int64_t wall_clock_ms();

}  // namespace tovaline::sqlite
