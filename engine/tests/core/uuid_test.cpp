/*
 * Draws 1000 ids from new_uuid_v7 and checks that each is 36-character hyphenated text with
 * version digit 7 and a variant digit of 8, 9, a or b, and that all are distinct.
 */
#include "tovaline/core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tovaline::core {
namespace {

TEST(UUIDTest, MakesDistinctVersion7IdsInTheirTextForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid_v7();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[14], '7');                                          // version
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // variant
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tovaline::core
