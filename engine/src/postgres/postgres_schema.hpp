#pragma once
// The PostgreSQL schema of the checkpoint store, version by version.

namespace tovaline::postgres {
class Connection;
}

namespace tovaline::postgres_schema {

// Applies every version the database lacks, in one transaction under an
// advisory lock, so several processes starting at once apply each exactly once.
void migrate(postgres::Connection& connection);

}  // namespace tovaline::postgres_schema
