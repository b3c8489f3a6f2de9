/*
 * Lays a list value out as a chain of segments kept in lineages, and converts such chains to and
 * from their stored form. A chain is a run of links (lineage, stop); each link takes the list's
 * elements from the previous link's stop (or 0) up to its own stop, out of that lineage.
 * place_list decides how a new list value reuses its parent's chain and which elements still have
 * to be written. chain_json, chain_from and stored_chains convert chains for storage,
 * read_segments fetches and parses the elements not yet known, and shared_length measures how far
 * two chains agree.
 */
#include "tovaline/checkpoint/list_segments.hpp"

#include <algorithm>

#include "stored_text.hpp"
#include "tovaline/checkpoint/checkpoint.hpp"

namespace tovaline::checkpoint {
namespace {

// The parent's chain extended by `appended` elements, when its last lineage still holds it.
std::optional<ListPlacement> extended(std::int64_t size, std::int64_t appended, const SegmentChain& parent,
                                      const LineageTip& tip_of) {
    // The caller passes a non-empty parent. Example: parent [(A,5)], appended 3, size 8. If A's
    // tip is 5, the chain becomes [(A,8)] and A gets elements 5..8. If another save already took A
    // to 7, a new lineage L gives [(A,5),(L,8)], with L holding 5..8.
    const std::int64_t length = parent.back().stop;
    // A size other than the parent's length plus the hint is not a plain append, so place_list
    // writes the list whole.
    if (appended < 0 || length + appended != size) return std::nullopt;
    const std::optional<std::int64_t> tip = tip_of(parent.back().lineage);
    if (!tip || *tip < length) return std::nullopt;  // gone: the thread was deleted meanwhile
    if (appended == 0) return ListPlacement{parent, std::nullopt};
    ListPlacement placement{parent, std::nullopt};
    if (*tip == length) {
        // The usual case: the parent is the newest value of its lineage.
        placement.chain.back().stop = size;
        placement.segment = SegmentWrite{parent.back().lineage, length, size};
        return placement;
    }
    // Another save went on past the parent: a branch, sharing what came before.
    if (parent.size() >= kMaxChainLinks) return std::nullopt;
    const std::string lineage = Checkpoint::generate_id();
    placement.chain.push_back(SegmentLink{lineage, size});
    placement.segment = SegmentWrite{lineage, length, size};
    return placement;
}

}  // namespace

ListPlacement place_list(std::int64_t size, std::int64_t appended, const std::optional<SegmentChain>& parent,
                         const LineageTip& tip_of) {
    if (parent && !parent->empty()) {
        if (std::optional<ListPlacement> placement = extended(size, appended, *parent, tip_of)) return *placement;
    }
    // An empty list that extends nothing is an empty chain with nothing to write.
    if (size == 0) return {};
    const std::string lineage = Checkpoint::generate_id();
    return ListPlacement{{SegmentLink{lineage, size}}, SegmentWrite{lineage, 0, size}};
}

json chain_json(const SegmentChain& chain) {
    json links = json::array();
    for (const SegmentLink& link : chain) links.push_back(json::array({link.lineage, link.stop}));
    return links;
}

SegmentChain chain_from(const json& links) {
    SegmentChain chain;
    for (const json& link : links) chain.push_back(SegmentLink{link.at(0).get<std::string>(), link.at(1).get<std::int64_t>()});
    return chain;
}

// Only references shaped [name, "segments", chain] inside a "channel_blobs" array are read; any
// other entry is skipped.
std::vector<std::pair<std::string, SegmentChain>> stored_chains(const json& document) {
    std::vector<std::pair<std::string, SegmentChain>> chains;
    const auto refs = document.find("channel_blobs");
    if (refs == document.end() || !refs->is_array()) return chains;
    for (const json& ref : *refs) {
        if (ref.is_array() && ref.size() == 3 && ref.at(1) == "segments") {
            chains.emplace_back(ref.at(0).get<std::string>(), chain_from(ref.at(2)));
        }
    }
    return chains;
}

std::optional<std::vector<json>> read_segments(const SegmentChain& chain, const SegmentRange& segments,
                                               std::int64_t from) {
    std::vector<json> read;
    std::int64_t next = from;
    for (const SegmentLink& link : chain) {
        // A segment must begin exactly where the last one ended, and each link must be filled up
        // to its stop; a gap, an overlap or a non-array gives nullopt.
        if (link.stop <= next) continue;  // known already
        for (const StoredSegment& segment : segments(link.lineage, next, link.stop)) {
            if (segment.start != next) return std::nullopt;
            json elements = parse_tagged(segment.text);
            if (!elements.is_array()) return std::nullopt;
            next += static_cast<std::int64_t>(elements.size());
            read.push_back(std::move(elements));
        }
        if (next != link.stop) return std::nullopt;
    }
    return read;
}

// Example: [(A,5),(B,8)] and [(A,5),(B,6),(C,9)] share 6. A agrees up to 5, then the stops of B
// differ, so the shorter one ends the shared length.
std::int64_t shared_length(const SegmentChain& a, const SegmentChain& b) {
    std::int64_t shared = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size() && a[i].lineage == b[i].lineage; ++i) {
        shared = std::min(a[i].stop, b[i].stop);
        if (a[i].stop != b[i].stop) break;
    }
    return shared;
}

}  // namespace tovaline::checkpoint
