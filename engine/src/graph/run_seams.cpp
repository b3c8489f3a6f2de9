// What a run is lent from its engine's seams, bound to the run's metadata.
#include "tovaline/graph/run_seams.hpp"

namespace tovaline::graph {

namespace {

// The run's chain of the interceptors its factories make, in their order;
// null when none makes one.
template <class Chain, class Factory>
std::shared_ptr<const Chain> bind_chain(const NamedList<Factory>& factories, const RunMetadata& metadata,
                                        std::string_view left_out) {
    if (factories.empty()) return nullptr;  // most runs: nothing to allocate
    auto chain = std::make_shared<Chain>();
    for (const auto& [name, factory] : factories.entries()) {
        if (name == left_out) continue;
        if (auto interceptor = factory(metadata)) chain->add(std::move(interceptor));
    }
    if (chain->empty()) return nullptr;
    return chain;
}

// Tells each observer in turn. The first to throw ends the run with its
// exception (the observers after it are not told of that milestone); every
// observer learns how the run ended.
class ObserverList final : public RunObserver {
public:
    explicit ObserverList(const NamedList<std::shared_ptr<const RunObserver>>& observers) {
        observers_.reserve(observers.entries().size());
        for (const auto& [name, observer] : observers.entries()) observers_.push_back(observer);
    }

    void input_admitted(const RunConfig& config, const RunMetadata& metadata, bool resumed) const override {
        for (const auto& observer : observers_) observer->input_admitted(config, metadata, resumed);
    }
    void checkpoint_published(const RunMetadata& metadata, const checkpoint::Checkpoint& checkpoint) const override {
        for (const auto& observer : observers_) observer->checkpoint_published(metadata, checkpoint);
    }
    void result_ready(const RunConfig& config, const RunMetadata& metadata, const RunResult& result) const override {
        for (const auto& observer : observers_) observer->result_ready(config, metadata, result);
    }
    void run_ended(const RunConfig& config, const RunMetadata& metadata, std::exception_ptr error) const noexcept override {
        for (const auto& observer : observers_) observer->run_ended(config, metadata, error);
    }

private:
    std::vector<std::shared_ptr<const RunObserver>> observers_;
};

}  // namespace

void RunSeams::lend(const RunMetadata& metadata, RunExtensions& extensions) const {
    // Most runs: nothing to lend, and no value of these types to take away.
    if (provider_calls.empty() && tool_calls.empty() && observers.empty() && !interposition && extensions.empty()) return;
    // An interposition that does an entry's work itself on the calls it
    // answers (a strict profile's controller fires its profile's model-call
    // hooks) leaves that entry out of the runs it answers.
    const std::string_view covered = interposition ? interposition->stands_in_for() : std::string_view();
    extensions.set<model::ProviderCallInterceptors>(
        bind_chain<model::ProviderCallInterceptors>(provider_calls, metadata, covered));
    extensions.set<model::ToolCallInterceptors>(bind_chain<model::ToolCallInterceptors>(tool_calls, metadata, {}));
    extensions.set<model::ProviderInterposition>(interposition);
    extensions.set<RunObserver>(observers.empty() ? nullptr : std::make_shared<const ObserverList>(observers));
}

}  // namespace tovaline::graph
