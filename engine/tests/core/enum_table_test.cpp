/*
 * Tests the EnumTable specialisations that give enums their names. At compile time,
 * lists_every_member must accept complete tables and refuse ones with a gap, a swapped order, a
 * missing last member, a missing flag or a repeated flag. At run time, read_member turns a
 * record's name into a value and name_of turns a value into its name. Both throw invalid_argument
 * with exact messages for anything that is not a listed member. The tables are specialised inside
 * tovaline::core, where the template is declared.
 */
#include "tovaline/core/enum_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tovaline/core/enum_names.hpp"

namespace core = tovaline::core;
using tovaline::json;

namespace {

// Listed in declaration order: the table every check must accept.
enum class Colour : std::uint8_t { Red, Green, Blue };
enum class Gap : std::uint8_t { A, B, C };        // its table misses B
enum class Swapped : std::uint8_t { A, B, C };    // its table lists B before A
enum class ShortLast : std::uint8_t { A, B, C };  // its table ends before C
enum class FlagsGap : std::uint8_t { One = 1, Two = 2, Four = 4 };  // its table misses Two
// All is 7, the other three flags together, and is listed as a member of its own.
enum class Flags : std::uint8_t { One = 1, Two = 2, Four = 4, All = 7 };
// Its table lists Two twice, the second time under the name "Again".
enum class FlagsOutOfOrder : std::uint8_t { One = 1, Two = 2 };

}  // namespace

namespace tovaline::core {

// Each table gives kEnum, the enum's name as error messages print it, and kMembers, which pairs
// each name with its value.
template <>
struct EnumTable<Colour> {
    static constexpr std::string_view kEnum = "Colour";
    static constexpr std::array<EnumMember<Colour>, 3> kMembers{
        {{"Red", Colour::Red}, {"Green", Colour::Green}, {"Blue", Colour::Blue}}};
};

template <>
struct EnumTable<Gap> {
    static constexpr std::string_view kEnum = "Gap";
    static constexpr std::array<EnumMember<Gap>, 2> kMembers{{{"A", Gap::A}, {"C", Gap::C}}};
};

template <>
struct EnumTable<Swapped> {
    static constexpr std::string_view kEnum = "Swapped";
    static constexpr std::array<EnumMember<Swapped>, 3> kMembers{
        {{"B", Swapped::B}, {"A", Swapped::A}, {"C", Swapped::C}}};
};

template <>
struct EnumTable<ShortLast> {
    static constexpr std::string_view kEnum = "ShortLast";
    static constexpr std::array<EnumMember<ShortLast>, 2> kMembers{{{"A", ShortLast::A}, {"B", ShortLast::B}}};
};

template <>
struct EnumTable<Flags> {
    static constexpr std::string_view kEnum = "Flags";
    // With kBitFlags set, values are powers of two rather than a run from zero. FlagsGap below is
    // refused for leaving out Two, whose value 2 lies between its listed One and Four.
    static constexpr bool kBitFlags = true;
    static constexpr std::array<EnumMember<Flags>, 4> kMembers{
        {{"One", Flags::One}, {"Two", Flags::Two}, {"Four", Flags::Four}, {"All", Flags::All}}};
};

template <>
struct EnumTable<FlagsGap> {
    static constexpr std::string_view kEnum = "FlagsGap";
    static constexpr bool kBitFlags = true;
    static constexpr std::array<EnumMember<FlagsGap>, 2> kMembers{{{"One", FlagsGap::One}, {"Four", FlagsGap::Four}}};
};

template <>
struct EnumTable<FlagsOutOfOrder> {
    static constexpr std::string_view kEnum = "FlagsOutOfOrder";
    static constexpr bool kBitFlags = true;
    static constexpr std::array<EnumMember<FlagsOutOfOrder>, 3> kMembers{
        {{"One", FlagsOutOfOrder::One}, {"Two", FlagsOutOfOrder::Two}, {"Again", FlagsOutOfOrder::Two}}};
};

}  // namespace tovaline::core

// members_of<E>() static_asserts on this check, so a faulty table stops the
// build; here the check itself is held to what it must refuse.
static_assert(core::detail::lists_every_member<Colour>());
// Accepted even though All is no single bit, because it is listed after the flags it combines.
static_assert(core::detail::lists_every_member<Flags>());
static_assert(!core::detail::lists_every_member<Gap>(), "a missing member must be refused");
static_assert(!core::detail::lists_every_member<Swapped>(), "members out of order must be refused");
static_assert(!core::detail::lists_every_member<ShortLast>(), "a member declared after the table's last must be refused");
static_assert(!core::detail::lists_every_member<FlagsGap>(), "a missing flag must be refused");
static_assert(!core::detail::lists_every_member<FlagsOutOfOrder>(), "a flag listed twice must be refused");

// The names read back are matched exactly against the table, and name_of returns the listed name
// of a combined value such as All.
TEST(EnumNames, NamesAndReadsEveryMemberBackIncludingFlagValues) {
    const json body = {{"colour", "Blue"}, {"flags", "Four"}};
    core::RecordReader reader(body, "sample");
    EXPECT_EQ(core::read_member<Colour>(reader, "colour"), Colour::Blue);
    EXPECT_EQ(core::read_member<Flags>(reader, "flags"), Flags::Four);
    EXPECT_EQ(core::name_of(Colour::Green, "sample"), "Green");
    EXPECT_EQ(core::name_of(Flags::All, "sample"), "All");
}

TEST(EnumNames, RefusesAValueOrANameThatIsNoMember) {
    try {
        // 3 is One and Two together but no listed member, so name_of refuses it rather than
        // building a name. The message is the context, then the number, then kEnum.
        core::name_of(static_cast<Flags>(3), "sample: flags");
        FAIL() << "3 is no member of Flags";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "sample: flags: 3 is not a Flags");
    }
    // "red" differs from "Red" only in case and is still refused.
    const json body = {{"colour", "red"}};
    core::RecordReader reader(body, "sample");
    try {
        core::read_member<Colour>(reader, "colour");
        FAIL() << "names are matched exactly";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "sample: member \"colour\" names no Colour");
    }
}
