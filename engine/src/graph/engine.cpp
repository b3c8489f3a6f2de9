// GraphEngine: compile, run, and the settings later runs read.
#include "tovaline/graph/engine.hpp"


#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "required_store.hpp"
#include "run_loop.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/graph/run_observer.hpp"
#include "tovaline/graph/thread_refusals.hpp"
#include "tovaline/graph/validation.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::graph {

GraphEngine::GraphEngine(CompiledGraph graph, std::shared_ptr<checkpoint::CheckpointStore> store)
    : seams_(std::make_shared<const RunSeams>()), graph_name_(graph.name), graph_(std::move(graph)), checkpoint_store_(std::move(store)),
      settings_(std::make_shared<EngineSettings>()), node_cache_(std::make_shared<NodeCache>()) {}

GraphEngine::~GraphEngine() = default;

void GraphEngine::own_tools(std::vector<std::unique_ptr<model::Tool>> tools) {
    for (auto& tool : tools) owned_tools_.push_back(std::move(tool));
}

std::unique_ptr<GraphEngine> GraphEngine::compile(const json& definition, const NodeContext& context,
                                                  std::shared_ptr<checkpoint::CheckpointStore> store) {
    CompiledGraph graph = GraphCompiler::compile(definition, context);
    ValidationReport report = GraphValidator::validate(graph);
    if (report.has_errors()) {
        std::string text = "graph definition has errors:";
        for (const Diagnostic* d : report.errors()) text += "\n  " + d->code + " " + d->path + ": " + d->message;
        throw std::runtime_error(text);
    }
    return std::unique_ptr<GraphEngine>(new GraphEngine(std::move(graph), std::move(store)));
}

// Counts a run as in flight for as long as it lives (the worker pool cannot be
// resized meanwhile). Declared before the run's attachments, so it ends last;
// counted in with them, under their lock.
class GraphEngine::RunInFlight {
public:
    explicit RunInFlight(std::atomic<std::size_t>& count) noexcept : count_(count) {}
    // Under the lock set_worker_count takes: a resize sees every run that has
    // read the worker count.
    void count_in() noexcept {
        count_.fetch_add(1, std::memory_order_relaxed);
        counted_ = true;
    }
    ~RunInFlight() {
        if (counted_) count_.fetch_sub(1, std::memory_order_relaxed);
    }
    RunInFlight(const RunInFlight&) = delete;
    RunInFlight& operator=(const RunInFlight&) = delete;

private:
    std::atomic<std::size_t>& count_;
    bool counted_ = false;
};

namespace {

// Ends a run's claim on its thread as the run returns: a caller that gave up
// on the run leaves it with tasks still running, whose saves the claim's end
// then fences off. The claim's end goes through the store that made it, which
// it keeps alive: the run itself may have dropped it by then (the engine's
// store replaced meanwhile).
struct ClaimEnd {
    checkpoint::ThreadClaim* claim;
    std::shared_ptr<checkpoint::CheckpointStore> store;
    ~ClaimEnd() {
        if (claim != nullptr) claim->release();
    }
};

}  // namespace

RunResult GraphEngine::run(const RunRequest& request) { return run_request(request, nullptr); }

RunResult GraphEngine::run(RunRequest&& request) { return run_request(request, &request.config); }

RunResult GraphEngine::run_request(const RunRequest& request, RunConfig* config_to_take) {
    const RunConfig& config = request.config;
    const EventSink* sink = request.sink ? &request.sink : nullptr;
    RunInFlight in_flight(runs_in_flight_);
    core::RunCancellationScope cancellation(config.cancel_token);
    RunAttachments attachments;
    std::shared_ptr<const RunSeams> seams;
    {
        std::lock_guard lock(attachments_mutex_);
        in_flight.count_in();
        attachments.workers = worker_count_;
        attachments.checkpoints = request.resources.checkpoints ? request.resources.checkpoints : checkpoint_store_;
        attachments.store = request.resources.store ? request.resources.store : store_;
        attachments.extensions = extensions_;
        seams = seams_;
        attachments.node_interceptors = node_interceptors_;
        attachments.settings = settings_;
    }
    // One turn of a thread at a time: the claim is held in the process before
    // anything is loaded, taken in the store's database with the run's first
    // operation on the thread (its load, or its input's save), and ended by
    // its final save or once the run has returned. A run without a thread id
    // is a thread of its own that no later turn continues.
    std::shared_ptr<checkpoint::ThreadClaim> claim;
    if (attachments.checkpoints && !config.thread_id.empty()) claim = attachments.checkpoints->claim_thread(config.thread_id);
    const ClaimEnd claim_end{claim.get(), attachments.checkpoints};
    attachments.claim = claim;
    seams->lend(request.metadata, attachments.extensions);
    attachments.cache = node_cache_;
    attachments.owner = weak_from_this().lock();
    const auto observer = attachments.extensions.get<RunObserver>();
    // Observers are told the configuration, input included, after the run too: it stays whole for them.
    if (observer) config_to_take = nullptr;
    const auto start = [&](const ResumePoint* point) {
        return config_to_take != nullptr
                   ? run_graph(graph_, std::move(*config_to_take), request.metadata, sink, std::move(attachments), point)
                   : run_graph(graph_, config, request.metadata, sink, std::move(attachments), point);
    };
    if (!request.resume) return observe_run(observer.get(), config, request.metadata, false, [&] { return start(nullptr); });

    const ResumeRequest& resume = *request.resume;
    const char* operation = resume.checkpoint_id.empty() ? "resume" : "resume_from";
    checkpoint::CheckpointStore& store = require_store(attachments.checkpoints, operation);
    const std::string where = std::string(operation) + ": thread " + core::quote(config.thread_id);
    const auto load = [&]() -> checkpoint::Checkpoint {
        std::optional<checkpoint::Checkpoint> checkpoint;
        if (resume.checkpoint_id.empty()) {
            checkpoint = claim ? store.load_latest_claimed(*claim) : store.load_latest(config.thread_id);
            if (!checkpoint) throw std::runtime_error(where + " has no checkpoint to resume");
            if (checkpoint->next_nodes.empty()) {
                throw NotInterrupted(operation, config.thread_id);
            }
        } else {
            if (claim) store.take_claim(*claim);
            checkpoint = store.load_by_id(resume.checkpoint_id);
            if (!checkpoint || checkpoint->thread_id != config.thread_id) {
                throw std::runtime_error(where + " has no checkpoint " + core::quote(resume.checkpoint_id));
            }
        }
        return std::move(*checkpoint);
    };
    ResumePoint point{load, resume.value};
    return observe_run(observer.get(), config, request.metadata, true, [&] { return start(&point); });
}

void GraphEngine::set_worker_count(std::size_t workers) {
    std::lock_guard lock(attachments_mutex_);
    if (const std::size_t in_flight = runs_in_flight_.load(std::memory_order_relaxed); in_flight > 0) {
        throw std::runtime_error("set_worker_count: " + std::to_string(in_flight) +
                                 " run(s) in flight; size the worker pool before running or after every run has returned");
    }
    worker_count_ = std::max<std::size_t>(workers, 1);
}

void GraphEngine::set_worker_count_auto() {
    const unsigned detected = std::thread::hardware_concurrency();
    set_worker_count(detected == 0 ? 4 : detected);
}

std::size_t GraphEngine::worker_count() const {
    std::lock_guard lock(attachments_mutex_);
    return worker_count_;
}

void GraphEngine::change_settings(const std::function<void(EngineSettings&)>& change) {
    std::lock_guard lock(attachments_mutex_);
    auto next = std::make_shared<EngineSettings>(*settings_);
    change(*next);
    settings_ = std::move(next);
}

int GraphEngine::require_node(const std::string& node_name, const char* operation) const {
    const int index = graph_.node_index(node_name);
    if (index < 0) throw std::invalid_argument(std::string(operation) + ": " + core::quote(node_name) +
                                               " is not a node of the graph");
    return index;
}

void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
    change_settings([&](EngineSettings& settings) { settings.retry = policy; });
}

void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
    const int index = require_node(node_name, "set_node_retry_policy");
    change_settings([&](EngineSettings& settings) { settings.node_retry[index] = policy; });
}

void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy) {
    const int index = require_node(node_name, "set_node_cache_enabled");
    change_settings([&](EngineSettings& settings) {
        if (enabled) {
            settings.cached[index] = std::move(policy);
        } else {
            settings.cached.erase(index);
        }
    });
}

void GraphEngine::clear_node_cache() { node_cache_->clear(); }

void GraphEngine::set_node_cache_max_entries(std::uint64_t max_entries) { node_cache_->set_max_entries(max_entries); }

void GraphEngine::set_checkpoint_store(std::shared_ptr<checkpoint::CheckpointStore> store) { swap_slot(checkpoint_store_, std::move(store)); }

std::shared_ptr<checkpoint::CheckpointStore> GraphEngine::checkpoint_store() const {
    std::lock_guard lock(attachments_mutex_);
    return checkpoint_store_;
}

void GraphEngine::set_store(std::shared_ptr<store::Store> store) { swap_slot(store_, std::move(store)); }

std::shared_ptr<store::Store> GraphEngine::get_store() const {
    std::lock_guard lock(attachments_mutex_);
    return store_;
}

void GraphEngine::change_seams(const std::function<void(RunSeams&)>& change) {
    std::shared_ptr<const RunSeams> previous;  // released after the lock: an entry's release may enter Python
    std::lock_guard lock(attachments_mutex_);
    auto next = std::make_shared<RunSeams>(*seams_);
    change(*next);
    previous = std::exchange(seams_, std::move(next));
}

namespace {

// The change that puts `entry` under `name` on one of the seams.
template <class Entry>
std::function<void(RunSeams&)> putting(NamedList<Entry> RunSeams::*seam, std::string name, Entry entry, const char* operation) {
    if (name.empty()) throw std::invalid_argument(std::string(operation) + ": the name is empty");
    if (!entry) throw std::invalid_argument(std::string(operation) + ": the entry is empty");
    return [seam, name = std::move(name), entry = std::move(entry)](RunSeams& seams) { (seams.*seam).put(name, entry); };
}

template <class Entry>
std::function<void(RunSeams&)> removing(NamedList<Entry> RunSeams::*seam, std::string_view name) {
    return [seam, name](RunSeams& seams) { (seams.*seam).remove(name); };
}

}  // namespace

void GraphEngine::add_provider_call_interceptor(std::string name, ProviderCallInterceptorFactory factory) {
    change_seams(putting(&RunSeams::provider_calls, std::move(name), std::move(factory), "add_provider_call_interceptor"));
}

void GraphEngine::remove_provider_call_interceptor(std::string_view name) {
    change_seams(removing(&RunSeams::provider_calls, name));
}

void GraphEngine::add_tool_call_interceptor(std::string name, ToolCallInterceptorFactory factory) {
    change_seams(putting(&RunSeams::tool_calls, std::move(name), std::move(factory), "add_tool_call_interceptor"));
}

void GraphEngine::remove_tool_call_interceptor(std::string_view name) { change_seams(removing(&RunSeams::tool_calls, name)); }

void GraphEngine::add_run_observer(std::string name, std::shared_ptr<const RunObserver> observer) {
    change_seams(putting(&RunSeams::observers, std::move(name), std::move(observer), "add_run_observer"));
}

void GraphEngine::remove_run_observer(std::string_view name) { change_seams(removing(&RunSeams::observers, name)); }

void GraphEngine::set_provider_interposition(std::shared_ptr<const model::ProviderInterposition> interposition) {
    change_seams([&](RunSeams& seams) { seams.interposition = std::move(interposition); });
}

}  // namespace tovaline::graph
