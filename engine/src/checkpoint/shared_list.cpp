/*
 * Holds a list of JSON elements as a sequence of array segments in a forest of binary trees. The
 * nodes are const and held by shared pointers, so lists built from one another share segments
 * instead of copying elements. An append adds a one-segment leaf and joins trees the way a binary
 * counter carries. append_range takes a range of another list: it shares each tree or segment the
 * range covers whole and copies only the elements of segments the range cuts at its ends.
 * copy_range and whole copy the elements back out into a plain JSON array.
 */
#include "tovaline/checkpoint/shared_list.hpp"

#include <algorithm>
#include <stdexcept>

namespace tovaline::checkpoint {

// A leaf holds one segment; an inner node the segments of its two halves, in order.
struct SharedList::Node {
    // Set only on leaves; an inner node has left and right instead, and a leaf's are null.
    Segment segment;
    NodePtr left, right;
    std::int64_t length = 0;  // elements below
    std::size_t leaves = 0;   // segments below
};

namespace {

void check_range(std::int64_t from, std::int64_t to, std::int64_t size) {
    if (from < 0 || to > size || from > to) throw std::out_of_range("list range past the list's end");
}

}  // namespace

void SharedList::add(NodePtr node) {
    size_ += node->length;
    trees_.push_back(std::move(node));
    // A tree that holds no more segments than the one after it is joined with
    // it: a list grown one segment at a time is about log2(n) trees of n
    // segments (as a binary counter), and each segment is joined about log2(n) times.
    while (trees_.size() >= 2 && trees_[trees_.size() - 2]->leaves <= trees_.back()->leaves) {
        // Example: with trees of 4, 2 and 1 segments and a new one-segment leaf, 1<=1 joins into
        // 2, then 2<=2 into 4, then 4<=4 into a single tree of 8.
        NodePtr right = std::move(trees_.back());
        trees_.pop_back();
        NodePtr left = std::move(trees_.back());
        const std::int64_t length = left->length + right->length;
        const std::size_t leaves = left->leaves + right->leaves;
        trees_.back() = std::make_shared<const Node>(Node{nullptr, std::move(left), std::move(right), length, leaves});
    }
}

void SharedList::append(json elements) {
    if (!elements.is_array()) throw std::invalid_argument("a list segment must be a JSON array");
    // Empty arrays are dropped, so every leaf holds at least one element.
    if (elements.empty()) return;
    append(std::make_shared<const json>(std::move(elements)));
}

void SharedList::append(Segment segment) {
    if (!segment || !segment->is_array()) throw std::invalid_argument("a list segment must be a JSON array");
    if (segment->empty()) return;
    const auto length = static_cast<std::int64_t>(segment->size());
    add(std::make_shared<const Node>(Node{std::move(segment), nullptr, nullptr, length, 1}));
}

template <class Visit>
void SharedList::visit(const NodePtr& node, std::int64_t start, std::int64_t from, std::int64_t to,
                       const Visit& leaf) {
    // start is the list position of the node's first element; the leaf gets offsets within its own
    // segment. Example: a leaf of 5 elements at position 10 with range [12,20) is visited with 2
    // and 5.
    if (start + node->length <= from || start >= to) return;
    if (node->segment) {
        leaf(*node->segment, std::max(from, start) - start, std::min(to, start + node->length) - start);
        return;
    }
    visit(node->left, start, from, to, leaf);
    visit(node->right, start + node->left->length, from, to, leaf);
}

void SharedList::take(const NodePtr& node, std::int64_t start, std::int64_t from, std::int64_t to, json& cut) {
    const std::int64_t stop = start + node->length;
    if (stop <= from || start >= to) return;
    // A node the range covers whole is shared as it is. Any elements gathered from a cut segment
    // before it are appended first as a segment of their own, which keeps the order.
    if (start >= from && stop <= to) {
        append(std::exchange(cut, json::array()));
        add(node);
        return;
    }
    if (node->segment) {
        const auto first = node->segment->get_ref<const json::array_t&>().begin() + (std::max(from, start) - start);
        append_copies(first, first + (std::min(to, stop) - std::max(from, start)), cut.get_ref<json::array_t&>());
        return;
    }
    take(node->left, start, from, to, cut);
    take(node->right, start + node->left->length, from, to, cut);
}

// Example: source segments 0..4, 4..8 and 8..12 with range [2,10) give three segments: a copy of
// elements 2 and 3, the 4..8 segment shared, and a copy of 8 and 9. check_range throws
// std::out_of_range for a bad range.
void SharedList::append_range(const SharedList& source, std::int64_t from, std::int64_t to) {
    check_range(from, to, source.size_);
    json cut = json::array();  // elements of segments the range cuts, gathered into one
    std::int64_t start = 0;
    for (const NodePtr& tree : source.trees_) {
        take(tree, start, from, to, cut);
        start += tree->length;
        // Trees past the range's end are not visited.
        if (start >= to) break;
    }
    append(std::move(cut));
}

std::vector<SharedList::Segment> SharedList::segments() const {
    std::vector<Segment> segments;
    // Visits left before right, so the segments come out in list order.
    const auto collect = [&segments](const NodePtr& node, const auto& self) -> void {
        if (node->segment) {
            segments.push_back(node->segment);
            return;
        }
        self(node->left, self);
        self(node->right, self);
    };
    for (const NodePtr& tree : trees_) collect(tree, collect);
    return segments;
}

void SharedList::copy_range(std::int64_t from, std::int64_t to, json::array_t& into) const {
    check_range(from, to, size_);
    into.reserve(into.size() + static_cast<std::size_t>(to - from));
    std::int64_t start = 0;
    for (const NodePtr& tree : trees_) {
        visit(tree, start, from, to, [&into](const json& segment, std::int64_t first, std::int64_t last) {
            const auto begin = segment.get_ref<const json::array_t&>().begin();
            append_copies(begin + first, begin + last, into);
        });
        start += tree->length;
        if (start >= to) break;
    }
}

json SharedList::whole() const {
    json list = json::array();
    copy_range(0, size_, list.get_ref<json::array_t&>());
    return list;
}

// Returns the first list whose name matches, or null. The pointer points into lists and stays
// valid while lists is not changed.
const SharedList* lent_list(const LentLists& lists, std::string_view channel) noexcept {
    for (const auto& [name, list] : lists) {
        if (name == channel) return &list;
    }
    return nullptr;
}

// Each lent channel's member is set to its copied list, replacing the null placeholder a lending
// load leaves. A value that is not an object, or an empty set of lent lists, comes back unchanged.
json with_lists_in_place(json values, const LentLists& lists) {
    if (lists.empty() || !values.is_object()) return values;
    for (const auto& [channel, list] : lists) values[channel] = list.whole();
    return values;
}

}  // namespace tovaline::checkpoint
