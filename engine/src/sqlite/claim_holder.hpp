#pragma once
// Who holds a claim kept in a SQLite file, in terms any process on the same
// machine can check: the boot, the process-id namespace, the pid and the pid's
// start time. Every process sharing a file is on one machine (its write-ahead
// log needs shared memory), so a claimant that sees the holder's boot and
// namespace can tell whether that process still lives: a pid reused by
// another process has another start time. It concludes "gone" only on proof;
// whatever it cannot read leaves the decision to the claim's lease.

#include <string>

namespace tovaline::sqlite {

// The holder text of the calling process: "" when /proc cannot tell, or tells
// of another pid namespace than this process's (`unshare --pid` without a
// remount of /proc), where a pid's entry would be another process's.
const std::string& this_process_holder();

enum class HolderState {
    gone,     // proof: no such process, or the pid is another process's now, or a zombie
    running,
    stopped,  // alive but frozen (SIGSTOP, a debugger)
    unknown,  // another boot or namespace, a holder text from elsewhere, or its process could not be read: only its lease tells
};

HolderState holder_state(const std::string& holder);

}  // namespace tovaline::sqlite
