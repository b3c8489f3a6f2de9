#pragma once
// Who holds a claim kept in a SQLite file, in terms any process on the same
// machine can check: the boot, the process-id namespace, the pid and the pid's
// start time. Every process sharing a file is on one machine (its write-ahead
// log needs shared memory), so a claimant that sees the holder's boot and
// namespace can tell at once whether that process still lives: a pid reused
// by another process has another start time.

#include <string>

namespace tovaline::sqlite {

// The holder text of the calling process ("" when /proc cannot tell).
const std::string& this_process_holder();

enum class HolderState {
    gone,     // no such process any more (it died; a zombie counts as dead)
    running,
    stopped,  // alive but frozen (SIGSTOP, a debugger)
    unknown,  // another boot or namespace, or a holder text from elsewhere: only its lease tells
};

HolderState holder_state(const std::string& holder);

}  // namespace tovaline::sqlite
