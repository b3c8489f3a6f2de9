#include "tovaline/core/json.hpp"

#include <gtest/gtest.h>

using tovaline::json;

TEST(JsonMember, ReadsPresentMemberAndNullOtherwise) {
    const json object = {{"a", 1}, {"b", "two"}};
    EXPECT_EQ(tovaline::member(object, "a"), 1);
    EXPECT_EQ(tovaline::member(object, "b"), "two");
    EXPECT_TRUE(tovaline::member(object, "missing").is_null());
    // Non-objects never throw and never read out of bounds.
    for (const json& not_object : {json(), json(3), json("text"), json::array({1, 2})}) {
        EXPECT_TRUE(tovaline::member(not_object, "a").is_null());
    }
}

TEST(JsonOrder, ObjectsKeepInsertionOrder) {
    json object = json::object();
    object["z"] = 1;
    object["a"] = 2;
    EXPECT_EQ(object.dump(), R"({"z":1,"a":2})");
}

TEST(CanonicalText, SortsKeysAtEveryLevel) {
    json left = json::object();
    left["b"] = json::object({{"y", 1}, {"x", 2}});
    left["a"] = json::array({json::object({{"d", 1}, {"c", 2}})});
    json right = json::object();
    right["a"] = json::array({json::object({{"c", 2}, {"d", 1}})});
    right["b"] = json::object({{"x", 2}, {"y", 1}});
    EXPECT_EQ(tovaline::canonical_text(left), tovaline::canonical_text(right));
    EXPECT_EQ(tovaline::canonical_text(left), R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
}

TEST(CanonicalText, InvalidUtf8DoesNotThrow) {
    const json bad = std::string("\xff\xfe");
    EXPECT_NO_THROW(tovaline::canonical_text(bad));
}
