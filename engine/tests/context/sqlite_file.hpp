#pragma once
// A test's SQLite file in a folder of its own, and a way to change it behind
// the stores' backs.

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.hpp"
#include "tovaline/sqlite/database.hpp"

namespace tovaline::context::testing {

class SQLiteFileTest : public ::testing::Test {
protected:
    std::string path() const { return (dir_.path() / "context.db").string(); }

    // Runs `sql` on its own connection, as another program would.
    void tamper(const char* sql) const {
        sqlite::Database db(path(), "test");
        db.exec(sql);
    }

private:
    tovaline::testing::TempDir dir_;
};

}  // namespace tovaline::context::testing
