// Names found by position, whether the list is scanned or hashed.
#include "tovaline/graph/name_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tovaline::graph::NameIndex;

namespace {

class NameIndexOfLength : public testing::TestWithParam<std::size_t> {};

std::vector<std::string> names(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back("channel_" + std::to_string(i));
    return out;
}

}  // namespace

TEST_P(NameIndexOfLength, FindsEveryNameAndNothingElse) {
    const std::size_t count = GetParam();
    const NameIndex index(names(count));
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(index.find("channel_" + std::to_string(i)), static_cast<int>(i));
    // Prefixes, extensions and a name of the same length that differs in its last byte.
    for (const char* absent : {"", "channel_", "channel_00", "channel_x", "Channel_0"}) {
        EXPECT_EQ(index.find(absent), -1) << absent;
    }
}

// Around the length where the list stops being scanned.
INSTANTIATE_TEST_SUITE_P(Lengths, NameIndexOfLength, testing::Values(0, 1, 8, 9, 40));

TEST(NameIndex, FindsTheFirstOfRepeatedNamesAndTheEmptyName) {
    for (std::size_t padding : {0, 20}) {
        std::vector<std::string> list = names(padding);
        list.insert(list.end(), {"", "twice", "twice"});
        const NameIndex index(list);
        EXPECT_EQ(index.find(""), static_cast<int>(padding));
        EXPECT_EQ(index.find("twice"), static_cast<int>(padding) + 1);
    }
}
