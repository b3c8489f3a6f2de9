#pragma once
// The channels of a compiled graph and their live values in a run: the layout
// (names, reducers, defaults), the state one run writes, and the read-only view
// a node reads at the start of its step.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tovaline/checkpoint/shared_list.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/graph/name_index.hpp"

namespace tovaline::model {
struct ChatMessage;
}  // namespace tovaline::model

namespace tovaline::graph {

struct Reducer;

// A declared channel: its reducer's name and the value it holds before any write.
struct ChannelDeclaration {
    std::string name;
    std::string reducer = "overwrite";
    json default_value;
};

// The channels of a compiled graph, in declaration order, with a name index.
class ChannelLayout {
public:
    explicit ChannelLayout(std::vector<ChannelDeclaration> channels);

    const std::vector<ChannelDeclaration>& channels() const noexcept { return channels_; }
    std::size_t size() const noexcept { return channels_.size(); }
    // Position of a channel, or -1 when the graph does not declare it.
    int index_of(std::string_view name) const noexcept;
    // Channel i's reducer as the registry had it when the layout was made, while
    // no reducer has been registered since; null then, or when none was registered.
    const std::shared_ptr<const Reducer>* reducer_as_made(std::size_t i) const noexcept;
    // Channel i's reducer as the registry had it when the layout was made, whatever
    // was registered since: one reducer_as_made has returned, for as long as the layout lives.
    const Reducer& reducer_made(std::size_t i) const noexcept { return *reducers_[i]; }

private:
    std::vector<ChannelDeclaration> channels_;
    NameIndex index_;
    // Found once here, so that a run finds them without the registry's lock.
    std::uint64_t reducers_generation_ = 0;
    std::vector<std::shared_ptr<const Reducer>> reducers_;
};

// The live channel values of one run: one value and one version per channel,
// indexed like the layout. Versions grow by one per applied write.
//
// A list a store lent the run (checkpoint/shared_list.hpp) stays shared while
// no one reads it: values[i] then holds only the elements the run added after
// it, and the run's saves and result lend it on. The first read of the value
// copies the list in, once (the nodes of a step may read at once); from then on
// values[i] is the whole value, the run's own.
struct ChannelState {
    explicit ChannelState(std::shared_ptr<const ChannelLayout> layout);
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    std::shared_ptr<const ChannelLayout> layout;
    std::vector<json> values;
    std::vector<std::uint64_t> versions;
    std::uint64_t global_version = 0;  // the sum of `versions`

    // Channel i's value whole (a lent list copied in).
    const json& value(std::size_t i) const;
    // The same, for a writer that changes it in place.
    json& own(std::size_t i);
    // The list lent for channel i; null when its value is wholly values[i].
    const checkpoint::SharedList* lent(std::size_t i) const noexcept;
    // Channel i's value becomes `list`, lent, with nothing after it.
    void lend(std::size_t i, checkpoint::SharedList list);
    // Channel i's value is replaced whole: the list lent for it is let go.
    void let_go(std::size_t i) noexcept;
    // The elements added after channel i's lent list (it has one) become a
    // segment of it, shared from now on with whoever the list is lent to next.
    const checkpoint::SharedList& share_added(std::size_t i);

    // {"channels": {name: {"value": v, "version": n}}, "global_version": g}
    json serialize() const;

private:
    void copy_in(std::size_t i) const;

    // By channel, an empty list for a channel with none; no vector at all
    // until a list is lent, which most runs never are.
    std::vector<checkpoint::SharedList> lent_;
    std::atomic<std::size_t> lent_count_{0};    // channels with a list lent: none is the common case
    mutable std::mutex copying_in_;
};

// An object's members in order, for a writer that appends a member it knows
// is absent (without the key search of ordered objects) or reads them by position.
inline json::object_t::Container& members_of(json& object) {
    return static_cast<json::object_t::Container&>(object.get_ref<json::object_t&>());
}

// An object with one member per channel, in layout order, built without the
// per-insert key search of ordered objects (layout names are distinct), with
// `room` for as many members more.
template <class ValueAt>
json channel_object(const ChannelLayout& layout, ValueAt value_at, std::size_t room = 0) {
    json out(json::value_t::object);  // not json::object(), which goes through an initializer list
    auto& members = members_of(out);
    members.reserve(layout.size() + room);
    for (std::size_t i = 0; i < layout.size(); ++i) members.emplace_back(layout.channels()[i].name, value_at(i));
    return out;
}

// Read-only view of the state at the start of the current step. For a task
// started by a Send, the members of the Send's input (when it is an object)
// stand in front of the channels of the same name, and the whole input reads
// as the channel "__input__".
class GraphState {
public:
    explicit GraphState(const ChannelState& state, const json* send_input = nullptr) noexcept
        : state_(&state), send_input_(send_input) {}

    json get(std::string_view channel) const { return value(channel); }
    std::vector<model::ChatMessage> get_messages() const;
    json serialize() const;
    std::vector<std::string> channel_names() const;
    bool has_channel(std::string_view channel) const noexcept { return state_->layout->index_of(channel) >= 0; }
    std::uint64_t channel_version(std::string_view channel) const noexcept;
    std::uint64_t global_version() const noexcept { return state_->global_version; }

    // The value without a copy; null for a channel the graph does not declare.
    // A list still lent to the run is copied into it first (ChannelState::value).
    const json& value(std::string_view channel) const;

private:
    const ChannelState* state_;
    const json* send_input_;
};

}  // namespace tovaline::graph
