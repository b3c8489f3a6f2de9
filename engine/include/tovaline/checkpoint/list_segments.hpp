#pragma once
// How a list channel that each step extends is stored: as the elements each
// save added (segments), not as the whole list again (docs/stores.md, "Lists
// that grow"). A lineage is an append-only run of segments of one thread and
// channel, without gaps from where it began; a stored list is a chain of at
// most kMaxChainLinks links, each taking a lineage's elements up to its stop.
// The three built-in stores share these decisions; each keeps the rows its own way.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tovaline/core/json.hpp"

namespace tovaline::checkpoint {

// The elements of `lineage` from the previous link's stop (0 for the first) up to `stop`.
struct SegmentLink {
    std::string lineage;
    std::int64_t stop = 0;
};
using SegmentChain = std::vector<SegmentLink>;

// A read follows at most this many links: past it, a save stores the list whole.
inline constexpr std::size_t kMaxChainLinks = 8;

// The elements [start, stop) of a list, stored as one row of `lineage`.
struct SegmentWrite {
    std::string lineage;
    std::int64_t start = 0;
    std::int64_t stop = 0;
};

// How one save stores a list: its chain, and the segment it writes (none when
// the parent's chain already holds the whole value).
struct ListPlacement {
    SegmentChain chain;
    std::optional<SegmentWrite> segment;
};

// The stop of the last segment of `lineage` (nothing when it has none: never
// written, or deleted with its thread).
using LineageTip = std::function<std::optional<std::int64_t>(const std::string& lineage)>;

// Where a save puts a list of `size` elements that the run says holds its
// parent's value followed by `appended` elements (-1: not known to). Called
// inside the save's transaction: `parent` is the chain the parent checkpoint
// stored the channel under (nothing when it stored it otherwise, or has none).
// Appends to the parent's lineage when the parent ends at its tip, branches a
// new lineage when another save went on past it, stores the list whole in a
// new lineage otherwise (no usable parent, a length that does not agree, a
// chain that would grow past kMaxChainLinks).
ListPlacement place_list(std::int64_t size, std::int64_t appended, const std::optional<SegmentChain>& parent,
                         const LineageTip& tip_of);

// The chains a stored checkpoint document keeps its lists under, by channel.
std::vector<std::pair<std::string, SegmentChain>> stored_chains(const json& document);

// The JSON form of a chain in a checkpoint document: [[lineage, stop], ...].
json chain_json(const SegmentChain& chain);
SegmentChain chain_from(const json& links);

// One stored segment read back: its start and its JSON text (an array of its elements).
struct StoredSegment {
    std::int64_t start = 0;
    std::string text;
};
// The segments of `lineage` whose start is in [from, to), in start order.
using SegmentRange = std::function<std::vector<StoredSegment>(const std::string& lineage, std::int64_t from,
                                                              std::int64_t to)>;
// The elements `chain` stores from element `from` on (where a segment starts:
// what the caller knows already is a whole number of segments), one link at a
// time, as one array per segment read; nothing when a segment is missing or
// does not fit (a damaged or deleted store).
std::optional<std::vector<json>> read_segments(const SegmentChain& chain, const SegmentRange& segments,
                                               std::int64_t from = 0);

// How many first elements two chains share: those of the links they have in
// common, up to the shorter stop of the first link where they part.
std::int64_t shared_length(const SegmentChain& a, const SegmentChain& b);

}  // namespace tovaline::checkpoint
