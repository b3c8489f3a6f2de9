// Channel layout, live channel state and the read-only state view.
#include "tovaline/graph/channels.hpp"

#include <iterator>
#include <stdexcept>
#include <utility>

#include "tovaline/graph/registries.hpp"
#include "tovaline/model/messages.hpp"
#include "tovaline/model/chat.hpp"

namespace tovaline::graph {

namespace {
// Returned by reference for a channel the layout lacks, so value() can hand back a const json&
// without a temporary.
const json& null_value() noexcept {
    static const json null;
    return null;
}
}  // namespace

namespace {
std::vector<std::string> names_of(const std::vector<ChannelDeclaration>& channels) {
    std::vector<std::string> names;
    names.reserve(channels.size());
    for (const auto& channel : channels) names.push_back(channel.name);
    return names;
}
}  // namespace

ChannelLayout::ChannelLayout(std::vector<ChannelDeclaration> channels)
    : channels_(std::move(channels)), index_(names_of(channels_)) {
    const ReducerRegistry& registry = ReducerRegistry::instance();
    // Read before the lookups: one registered meanwhile shows as a later generation.
    reducers_generation_ = registry.generation();
    reducers_.reserve(channels_.size());
    for (const auto& channel : channels_) reducers_.push_back(registry.find(channel.reducer));
}

int ChannelLayout::index_of(std::string_view name) const noexcept { return index_.find(name); }

// Hands out the reducer cached at construction only while the registry's generation still matches.
// nullptr tells the caller either that the entry is empty or that a reducer has been registered
// since.
const std::shared_ptr<const Reducer>* ChannelLayout::reducer_as_made(std::size_t i) const noexcept {
    if (!reducers_[i] || ReducerRegistry::instance().generation() != reducers_generation_) return nullptr;
    return &reducers_[i];
}

// Every channel starts at version 0, holding its declared default.
ChannelState::ChannelState(std::shared_ptr<const ChannelLayout> layout_in)
    : layout(std::move(layout_in)), versions(layout->size(), 0) {
    values.reserve(layout->size());
    for (const auto& channel : layout->channels()) values.push_back(channel.default_value);
}

// A lent channel keeps its earlier elements in lent_[i] and only those added since in values[i];
// this joins them, shared part first. Example: lent [a, b] with values [c] becomes [a, b, c], and
// the slot stops being lent. The mutex serializes readers, hence the recheck under it.
void ChannelState::copy_in(std::size_t i) const {
    std::lock_guard lock(copying_in_);
    if (lent_[i].empty()) return;  // another reader copied it in meanwhile
    // Only the run's readers get here, and values[i] is read by no one else
    // while its list is lent: the state is the run's, its constness the view's.
    auto& self = const_cast<ChannelState&>(*this);
    json whole = lent_[i].whole();
    auto& added = self.values[i].get_ref<json::array_t&>();
    auto& elements = whole.get_ref<json::array_t&>();
    elements.insert(elements.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    self.values[i] = std::move(whole);
    self.lent_[i] = {};
    self.lent_count_.fetch_sub(1, std::memory_order_release);
}

// While nothing is lent, the acquire load alone decides and no lock is taken.
const json& ChannelState::value(std::size_t i) const {
    if (lent_count_.load(std::memory_order_acquire) != 0) copy_in(i);
    return values[i];
}

// Copies in first, so a write sees and changes the whole list, not only the added tail.
json& ChannelState::own(std::size_t i) {
    if (lent_count_.load(std::memory_order_acquire) != 0) copy_in(i);
    return values[i];
}

const checkpoint::SharedList* ChannelState::lent(std::size_t i) const noexcept {
    return lent_.empty() || lent_[i].empty() ? nullptr : &lent_[i];
}

// Letting go first keeps lent_count_ at one per lent slot. values[i] restarts as an empty array
// that collects additions. An empty list is not stored and adds nothing to the count.
void ChannelState::lend(std::size_t i, checkpoint::SharedList list) {
    let_go(i);
    values[i] = json::array();
    if (list.empty()) return;
    if (lent_.empty()) lent_.resize(layout->size());
    lent_[i] = std::move(list);
    lent_count_.fetch_add(1, std::memory_order_release);
}

// Drops the shared part without copying it in, so values[i] keeps just what was added since.
void ChannelState::let_go(std::size_t i) noexcept {
    if (lent_.empty() || lent_[i].empty()) return;
    lent_[i] = {};
    lent_count_.fetch_sub(1, std::memory_order_release);
}

// Moves the elements added since lending onto the shared list and restarts values[i] empty. It
// indexes lent_ directly, so lend must already have sized it.
const checkpoint::SharedList& ChannelState::share_added(std::size_t i) {
    lent_[i].append(std::exchange(values[i], json::array()));
    return lent_[i];
}

json ChannelState::serialize() const {
    // value(i) copies any lent list in, so the snapshot holds whole lists.
    json channels = channel_object(*layout, [&](std::size_t i) { return json{{"value", value(i)}, {"version", versions[i]}}; });
    return json{{"channels", std::move(channels)}, {"global_version", global_version}};
}

const json& GraphState::value(std::string_view channel) const {
    // A send input shadows the channels: "__input__" names it whole, and a member of an object
    // input wins over the channel of the same name.
    if (send_input_ != nullptr) {
        if (channel == "__input__") return *send_input_;
        if (send_input_->is_object()) {
            auto it = send_input_->find(channel);
            if (it != send_input_->end()) return *it;
        }
    }
    int index = state_->layout->index_of(channel);
    return index < 0 ? null_value() : state_->value(static_cast<std::size_t>(index));
}

json GraphState::serialize() const {
    json snapshot = state_->serialize();
    if (send_input_ != nullptr) snapshot["input"] = *send_input_;
    return snapshot;
}

std::vector<std::string> GraphState::channel_names() const { return names_of(state_->layout->channels()); }

// An undeclared channel reads as version 0, like one never written.
std::uint64_t GraphState::channel_version(std::string_view channel) const noexcept {
    int index = state_->layout->index_of(channel);
    return index < 0 ? 0 : state_->versions[static_cast<std::size_t>(index)];
}

}  // namespace tovaline::graph

// ---- messages ------------------------------------------------------------------

namespace tovaline::graph {

// A missing or non-array messages channel gives an empty list; each message is converted together
// with its position.
std::vector<model::ChatMessage> GraphState::get_messages() const {
    const json& messages = value("messages");
    std::vector<model::ChatMessage> out;
    if (!messages.is_array()) return out;
    out.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) out.push_back(model::message_from_json(messages[i], i));
    return out;
}

}  // namespace tovaline::graph
