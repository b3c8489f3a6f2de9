#pragma once
// A list channel's value held as a sequence of immutable, shared segments, so
// that a store's lists, a run's state, the checkpoint it saves and the run's
// result can all hold one conversation without copying it (docs/stores.md,
// "Sharing a list"). A segment is a JSON array that nobody changes once it is
// made: whoever holds a SharedList may read every segment from any thread and
// keep it as long as it likes; adding elements makes a new segment.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovaline/core/json.hpp"

namespace tovaline::checkpoint {

class SharedList {
public:
    // One segment's elements: a JSON array, never changed once shared.
    using Segment = std::shared_ptr<const json>;

    SharedList() = default;

    std::int64_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The segments in order (a list of pointers, for a reader that walks them).
    std::vector<Segment> segments() const;

    // Adds `elements` (a JSON array, taken over) as the last segment; nothing
    // when it is empty.
    void append(json elements);
    // Adds a segment shared with another holder.
    void append(Segment segment);
    // Adds the elements [from, to) of `source`: its segments themselves where
    // the range holds them whole, copies of the elements where it cuts one.
    void append_range(const SharedList& source, std::int64_t from, std::int64_t to);

    // Copies of the elements [from, to) appended to `into` (copied without
    // recursion, as every value a store hands out).
    void copy_range(std::int64_t from, std::int64_t to, json::array_t& into) const;
    // The whole list as one JSON array of its own.
    json whole() const;

private:
    // The segments are the leaves of a few balanced trees, shared and never
    // changed once made, so that copying a list of a thousand segments copies
    // a dozen pointers, not a thousand (each of which would touch its segment).
    struct Node;
    using NodePtr = std::shared_ptr<const Node>;
    void add(NodePtr node);
    void take(const NodePtr& node, std::int64_t start, std::int64_t from, std::int64_t to, json& cut);
    template <class Visit>
    static void visit(const NodePtr& node, std::int64_t start, std::int64_t from, std::int64_t to, const Visit& leaf);

    std::vector<NodePtr> trees_;  // in order, each holding more segments than the next
    std::int64_t size_ = 0;
};

// Lists a store lends a run in place of copying them into a checkpoint's (or
// a result's) channel values, by channel: the value's own member then holds
// null, standing where the channel stands among the others.
using LentLists = std::vector<std::pair<std::string, SharedList>>;

// The list lent for `channel`; null when none is.
const SharedList* lent_list(const LentLists& lists, std::string_view channel) noexcept;

// `values` (an object of channel values) with the lent lists copied into their
// members: for a reader that needs every value whole.
json with_lists_in_place(json values, const LentLists& lists);

}  // namespace tovaline::checkpoint
