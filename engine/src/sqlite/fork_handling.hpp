#pragma once
// SQLite in a process that forks. SQLite keeps process-wide state behind
// mutexes of its own, and knows each file its connections have open together
// with the locks they hold on it; a forked child inherits both. Around every
// fork the engine takes SQLite's process-wide mutexes, so the child finds them
// free, and a child never opens a file that a store of its parent had open at
// the fork (fork_handling.cpp says why).

#include <string>

namespace tovaline::sqlite {

// The VFS a store's connection opens with: SQLite's default one, except that
// it refuses to open such a file. std::runtime_error naming `what` in a forked
// child that cannot use SQLite at all: its parent could not take SQLite's
// mutexes for the fork.
const char* vfs_for_a_new_connection(const std::string& what);

// True once when the open this thread just made failed because its file is one
// the parent of this forked process had open.
bool take_refused_as_the_parents() noexcept;

// Records that `connection` of this process has `filename` open, and forgets it
// again when it closes. A connection a forked child inherited and never closes
// stays recorded: its file stays open in the child too.
void record_open_file(const void* connection, const char* filename);
void forget_open_file(const void* connection) noexcept;

}  // namespace tovaline::sqlite
