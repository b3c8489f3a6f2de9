// GraphEngine: compile, run, and the state operations over the checkpoint store.
#include "tovaline/graph/engine.hpp"


#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "run_loop.hpp"
#include "stored_records.hpp"
#include "tovaline/core/message_text.hpp"
#include "tovaline/core/run_cancellation.hpp"
#include "tovaline/graph/run_observer.hpp"
#include "tovaline/graph/validation.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::graph {

namespace {

std::shared_ptr<checkpoint::CheckpointStore> require_store(const std::shared_ptr<checkpoint::CheckpointStore>& store, const char* operation) {
    if (!store) {
        throw std::runtime_error(std::string(operation) +
                                 ": no checkpoint store is installed (pass one to compile or call set_checkpoint_store)");
    }
    return store;
}

// The pause checkpoint of the run nested in the subgraph node that paused at
// `checkpoint`, if it paused inside one. It lives in that node's nested thread,
// whose id is longer than its parent's: following these links always ends.
std::optional<checkpoint::Checkpoint> paused_nested_run(checkpoint::CheckpointStore& store, const checkpoint::Checkpoint& checkpoint, std::string& node) {
    const json& subgraph = member(checkpoint.metadata, "subgraph");
    const json& id = member(subgraph, "checkpoint_id");
    if (!id.is_string() || !member(subgraph, "node").is_string()) return std::nullopt;
    node = member(subgraph, "node").get<std::string>();
    auto nested = store.load_by_id(id.get<std::string>());
    if (!nested || !is_nested_thread(nested->thread_id, checkpoint.thread_id, node)) return std::nullopt;
    return nested;
}

json nested_state(checkpoint::CheckpointStore& store, const checkpoint::Checkpoint& checkpoint) {
    json channels = json::object();
    if (checkpoint.channel_values.is_object()) {
        for (const auto& [name, value] : checkpoint.channel_values.items()) {
            const json& version = member(checkpoint.channel_versions, name);
            channels[name] = json{{"value", value}, {"version", version.is_null() ? json(0) : version}};
        }
    }
    json state{{"thread_id", checkpoint.thread_id},
               {"checkpoint_id", checkpoint.id},
               {"step", checkpoint.step},
               {"next", checkpoint.next_nodes},
               {"global_version", member(checkpoint.metadata, "global_version")},
               {"channels", std::move(channels)}};
    std::string node;
    if (auto nested = paused_nested_run(store, checkpoint, node)) {
        state["subgraph"] = nested_state(store, *nested);
        state["subgraph"]["node"] = node;
    }
    return state;
}

// A checkpoint to fork with everything that goes with it: its pending writes
// and the pause checkpoint of the nested run it paused inside, if any.
struct ForkSource {
    checkpoint::Checkpoint checkpoint;
    std::vector<checkpoint::PendingWrite> writes;
    std::string nested_node;
    std::unique_ptr<ForkSource> nested;
};

// Loads what a fork of `checkpoint` copies and checks every record as a resume
// would, so that a fork never copies what the fork could not resume from.
ForkSource load_fork_source(checkpoint::CheckpointStore& store, checkpoint::Checkpoint checkpoint) {
    check_stored(checkpoint);
    ForkSource source;
    source.writes = store.get_writes(checkpoint.thread_id, checkpoint.id);
    for (const auto& write : source.writes) check_stored(write, checkpoint);
    if (auto nested = paused_nested_run(store, checkpoint, source.nested_node)) {
        source.nested = std::make_unique<ForkSource>(load_fork_source(store, std::move(*nested)));
    }
    source.checkpoint = std::move(checkpoint);
    return source;
}

// Saves a copy of `source` (with its pending writes, and the nested run it
// paused inside, into the matching nested thread) as the latest checkpoint of
// `thread_id`; returns the copy.
checkpoint::Checkpoint save_fork(checkpoint::CheckpointStore& store, ForkSource source, const std::string& thread_id) {
    checkpoint::Checkpoint copy = std::move(source.checkpoint);
    const std::string forked_from = copy.thread_id;
    copy.parent_id = copy.id;
    copy.id = checkpoint::Checkpoint::generate_id();
    copy.thread_id = thread_id;
    if (!copy.metadata.is_object()) copy.metadata = json::object();
    copy.metadata["source"] = "fork";
    copy.metadata["forked_from"] = forked_from;
    copy.timestamp = now_ms();
    if (source.nested) {
        // The copy's nested thread is named as the original's: same node, same task.
        std::string nested_thread = thread_id + source.nested->checkpoint.thread_id.substr(forked_from.size());
        const checkpoint::Checkpoint nested_copy = save_fork(store, std::move(*source.nested), nested_thread);
        copy.metadata["subgraph"]["checkpoint_id"] = nested_copy.id;
    }
    store.save(copy);
    for (const auto& write : source.writes) store.put_writes(thread_id, copy.id, write);
    return copy;
}

}  // namespace

GraphEngine::GraphEngine(CompiledGraph graph, std::shared_ptr<checkpoint::CheckpointStore> store)
    : seams_(std::make_shared<const RunSeams>()), graph_name_(graph.name), graph_(std::move(graph)), checkpoint_store_(std::move(store)),
      settings_(std::make_shared<RuntimeSettings>()), node_cache_(std::make_shared<NodeCache>()) {}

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

// Which checkpoint a resume continues from: the latest of the thread, or one by id.
struct GraphEngine::ResumeTarget {
    const char* operation;
    std::string checkpoint_id;  // empty: the latest
    const json& resume_value;
};

// Counts a run as in flight for as long as it lives (the worker pool cannot be
// resized meanwhile). Declared before the run's attachments, so it ends last.
class GraphEngine::RunInFlight {
public:
    RunInFlight(core::ForkSafeMutex<std::mutex>& mutex, std::size_t& count) : mutex_(mutex), count_(count) {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    ~RunInFlight() {
        std::lock_guard lock(mutex_);
        --count_;
    }
    RunInFlight(const RunInFlight&) = delete;
    RunInFlight& operator=(const RunInFlight&) = delete;

private:
    core::ForkSafeMutex<std::mutex>& mutex_;
    std::size_t& count_;
};

RunResult GraphEngine::execute(const RunConfig& config, const RunMetadata& metadata, const EventSink* sink,
                               const RunResources& resources, const ResumeTarget* resume) {
    RunInFlight in_flight(runs_mutex_, runs_in_flight_);
    core::RunCancellationScope cancellation(config.cancel_token);
    RunAttachments attachments;
    std::shared_ptr<const RunSeams> seams;
    {
        std::lock_guard lock(runs_mutex_);
        attachments.workers = worker_count_;
    }
    {
        std::lock_guard lock(attachments_mutex_);
        attachments.checkpoints = resources.checkpoints ? resources.checkpoints : checkpoint_store_;
        attachments.store = resources.store ? resources.store : store_;
        attachments.extensions = extensions_;
        seams = seams_;
        attachments.node_interceptors = node_interceptors_;
        attachments.settings = settings_;
    }
    seams->lend(metadata, attachments.extensions);
    attachments.cache = node_cache_;
    const auto observer = attachments.extensions.get<RunObserver>();
    if (resume == nullptr) {
        return observe_run(observer.get(), config, metadata, false,
                           [&] { return run_graph(graph_, config, metadata, sink, attachments); });
    }

    auto store = require_store(attachments.checkpoints, resume->operation);
    const std::string where = std::string(resume->operation) + ": thread " + core::quote(config.thread_id);
    std::optional<checkpoint::Checkpoint> checkpoint;
    if (resume->checkpoint_id.empty()) {
        checkpoint = store->load_latest(config.thread_id);
        if (!checkpoint) throw std::runtime_error(where + " has no checkpoint to resume");
        if (checkpoint->next_nodes.empty()) {
            throw std::runtime_error(where + " is not interrupted: its latest checkpoint has no work left");
        }
    } else {
        checkpoint = store->load_by_id(resume->checkpoint_id);
        if (!checkpoint || checkpoint->thread_id != config.thread_id) {
            throw std::runtime_error(where + " has no checkpoint " + core::quote(resume->checkpoint_id));
        }
    }
    ResumePoint point{std::move(*checkpoint), resume->resume_value};
    return observe_run(observer.get(), config, metadata, true,
                       [&] { return run_graph(graph_, config, metadata, sink, attachments, &point); });
}

RunResult GraphEngine::resume(const std::string& thread_id, const json& resume_value, const EventSink& sink) {
    RunConfig config;
    config.thread_id = thread_id;
    return resume(config, resume_value, sink, RunMetadata{});
}

RunResult GraphEngine::resume(const RunConfig& config, const json& resume_value, const EventSink& sink,
                              const RunMetadata& metadata) {
    const ResumeTarget target{"resume", {}, resume_value};
    return execute(config, metadata, sink ? &sink : nullptr, {}, &target);
}

RunResult GraphEngine::resume_from(RunConfig config, std::string checkpoint_id, json resume_value, EventSink sink,
                                   RunMetadata metadata, RunResources resources) {
    if (checkpoint_id.empty()) throw std::invalid_argument("resume_from: the checkpoint id is empty");
    const ResumeTarget target{"resume_from", std::move(checkpoint_id), resume_value};
    return execute(config, metadata, sink ? &sink : nullptr, resources, &target);
}

RunResult GraphEngine::run(const RunConfig& config) { return execute(config, RunMetadata{}, nullptr); }
RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata) { return execute(config, metadata, nullptr); }
RunResult GraphEngine::run_stream(const RunConfig& config, const EventSink& sink) {
    return execute(config, RunMetadata{}, sink ? &sink : nullptr);
}
RunResult GraphEngine::run_stream(const RunConfig& config, const EventSink& sink, const RunMetadata& metadata) {
    return execute(config, metadata, sink ? &sink : nullptr);
}

std::optional<json> GraphEngine::get_state(const std::string& thread_id) const {
    auto store = checkpoint_store();
    if (!store) return std::nullopt;
    auto latest = store->load_latest(thread_id);
    if (!latest) return std::nullopt;
    return nested_state(*store, *latest);
}

std::vector<checkpoint::Checkpoint> GraphEngine::get_state_history(const std::string& thread_id, int limit) const {
    if (limit < 0) throw std::invalid_argument("get_state_history: limit must be non-negative");
    auto store = checkpoint_store();
    if (!store) return {};
    return store->list(thread_id, limit);
}

void GraphEngine::update_state(const std::string& thread_id, const json& values, const std::string& as_node) {
    if (!values.is_object()) throw std::invalid_argument("update_state: values must be an object {channel: value}");
    std::vector<ChannelWrite> writes;
    writes.reserve(values.size());
    for (const auto& [channel, value] : values.items()) writes.push_back(ChannelWrite{channel, value});
    apply_update(thread_id, writes, as_node);
}

void GraphEngine::update_state_writes(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                                      const std::string& as_node) {
    apply_update(thread_id, writes, as_node);
}

void GraphEngine::apply_update(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                               const std::string& as_node) {
    auto store = require_store(checkpoint_store(), "update_state");
    if (!as_node.empty() && graph_.node_index(as_node) < 0) {
        throw std::invalid_argument("update_state: as_node " + core::quote(as_node) + " is not a node of the graph");
    }
    for (const auto& write : writes) {
        if (graph_.channels->index_of(write.channel) < 0) {
            throw std::invalid_argument("update_state: " + core::quote(write.channel) +
                                        " is not a channel of the graph");
        }
    }
    StateWriter writer(graph_.channels);
    checkpoint::Checkpoint next;
    next.metadata = json::object();
    next.step = -1;  // a thread without checkpoints: nothing has run yet, as for a run's input checkpoint
    auto latest = store->load_latest(thread_id);
    if (latest) {
        check_stored(*latest);
        writer.restore(*latest);
        next.parent_id = latest->id;
        next.next_nodes = latest->next_nodes;
        next.barrier_state = latest->barrier_state;
        next.step = latest->step;
        if (latest->metadata.is_object() && latest->metadata.contains("sends")) next.metadata["sends"] = latest->metadata["sends"];
    }
    const std::string who =
        as_node.empty() ? std::string("update_state") : "update_state as node " + core::quote(as_node);
    for (const auto& write : writes) writer.apply(write, who);
    if (!as_node.empty()) {
        // The update stands for that node having run: the run continues where its edges lead.
        std::vector<std::string> targets;
        route_from(graph_, as_node, GraphState(writer.state), next.barrier_state, targets);
        next.next_nodes.clear();
        for (const auto& target : targets) {
            if (target != END_NODE) next.next_nodes.push_back(target);
        }
        next.metadata.erase("sends");
    }
    next.id = checkpoint::Checkpoint::generate_id();
    next.thread_id = thread_id;
    next.channel_values = writer.values_object();
    next.channel_versions = writer.versions_object();
    next.current_node = as_node;
    next.interrupt_phase = checkpoint::CheckpointPhase::Updated;
    next.metadata["source"] = "update";
    next.metadata["global_version"] = writer.state.global_version;
    next.timestamp = now_ms();
    store->save(next);
}

std::string GraphEngine::fork(const std::string& source_thread_id, const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
    auto store = require_store(checkpoint_store(), "fork");
    if (new_thread_id.empty()) throw std::invalid_argument("fork: the new thread id is empty");
    if (new_thread_id == source_thread_id) throw std::invalid_argument("fork: the new thread id is the source thread id");
    std::optional<checkpoint::Checkpoint> source =
        checkpoint_id.empty() ? store->load_latest(source_thread_id) : store->load_by_id(checkpoint_id);
    if (!source || source->thread_id != source_thread_id) {
        throw std::runtime_error("fork: thread " + core::quote(source_thread_id) + " has no checkpoint" +
                                 (checkpoint_id.empty() ? std::string() : " " + core::quote(checkpoint_id)));
    }
    if (store->load_latest(new_thread_id)) {
        throw std::runtime_error("fork: thread " + core::quote(new_thread_id) + " already has checkpoints");
    }
    // Every record is checked before the first is saved: a refused fork leaves no partial copy behind.
    return save_fork(*store, load_fork_source(*store, std::move(*source)), new_thread_id).id;
}

void GraphEngine::set_worker_count(std::size_t workers) {
    std::lock_guard lock(runs_mutex_);
    if (runs_in_flight_ > 0) {
        throw std::runtime_error("set_worker_count: " + std::to_string(runs_in_flight_) +
                                 " run(s) in flight; size the worker pool before running or after every run has returned");
    }
    worker_count_ = std::max<std::size_t>(workers, 1);
}

void GraphEngine::set_worker_count_auto() {
    const unsigned detected = std::thread::hardware_concurrency();
    set_worker_count(detected == 0 ? 4 : detected);
}

std::size_t GraphEngine::worker_count() const {
    std::lock_guard lock(runs_mutex_);
    return worker_count_;
}

void GraphEngine::change_settings(const std::function<void(RuntimeSettings&)>& change) {
    std::lock_guard lock(attachments_mutex_);
    auto next = std::make_shared<RuntimeSettings>(*settings_);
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
    change_settings([&](RuntimeSettings& settings) { settings.retry = policy; });
}

void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
    const int index = require_node(node_name, "set_node_retry_policy");
    change_settings([&](RuntimeSettings& settings) { settings.node_retry[index] = policy; });
}

void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy) {
    const int index = require_node(node_name, "set_node_cache_enabled");
    change_settings([&](RuntimeSettings& settings) {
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
