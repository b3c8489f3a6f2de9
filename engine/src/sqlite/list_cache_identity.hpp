#pragma once
// What makes two SQLite stores of this process share one list cache
// (checkpoint::ListCache::of_database): the same database file.

#include <string>

#include "tovaline/sqlite/database.hpp"

namespace tovaline::sqlite {

// The file `db` has open: its canonical path, and its device and inode, which
// no other file has while a store holds it open (a file put in its place, an
// older copy, say, is another database with lists of its own). Empty for a
// private database (":memory:", ""), which shares nothing.
std::string list_cache_identity(const Database& db);

}  // namespace tovaline::sqlite
