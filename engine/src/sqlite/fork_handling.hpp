#pragma once
// SQLite in a process that forks. SQLite keeps process-wide state behind
// mutexes of its own, and knows each file its connections have open together
// with the locks they hold on it; a forked child inherits both. Around every
// fork the engine takes SQLite's process-wide mutexes, so the child finds them
// free, and a child never opens a file that a store of its parent had open at
// the fork (open_in_the_parent below says why).

#include <string>

namespace tovaline::sqlite {

// std::runtime_error naming `what` in a forked child that cannot use SQLite
// at all: its parent could not take SQLite's mutexes for the fork.
void check_sqlite_is_usable(const std::string& what);

// Whether `path` is a file that a connection made by the parent of this forked
// process had open at the fork. SQLite of a forked child shares one record of
// each open file, with the locks its connections hold, between the connections
// the child inherited and those it makes. The inherited ones hold their locks
// only on record: POSIX locks stay with the parent. A connection the child made
// on such a file would then read and write without the locks that keep another
// process's checkpoint off its pages (or would wait on locks no one here will
// ever let go). So the child may not open such a file.
bool open_in_the_parent(const std::string& path);

// Records that `connection` of this process has `filename` open, and forgets it
// again when it closes. A connection a forked child inherited and never closes
// stays recorded: its file stays open in the child too.
void record_open_file(const void* connection, const char* filename);
void forget_open_file(const void* connection) noexcept;

}  // namespace tovaline::sqlite
