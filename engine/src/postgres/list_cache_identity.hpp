#pragma once
// What makes two PostgreSQL stores of this process share one list cache
// (checkpoint::ListCache::of_database): the same connection target.

#include <string>

namespace tovaline::postgres {

// The settings of `conn_str` that choose the database and what its tables
// are (service, host, hostaddr, port, dbname, user, options,
// target_session_attrs), never a password: two stores whose strings differ only
// in a password, a timeout or an application name share their lists. Settings
// from the environment are the process's, the same for every store in it.
std::string list_cache_identity(const std::string& conn_str);

}  // namespace tovaline::postgres
