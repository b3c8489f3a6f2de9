#pragma once
// Process-wide registry of resume writers: what a resumed run adds to the
// restored state from the human's answer before the paused step runs again.
// The graph core applies each registered writer's writes in name order; a layer
// above it (the agents' chat turn, for one) registers its own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovaline/graph/channel_write.hpp"
#include "tovaline/graph/named_entries.hpp"
#include "tovaline/core/json.hpp"

namespace tovaline::graph {

class GraphState;

// The writes for `answer` (never null) given the restored state; none for a
// state the writer has nothing to add to.
using ResumeWriter = std::function<std::vector<ChannelWrite>(const GraphState& state, const json& answer)>;

class ResumeWriterRegistry {
public:
    static ResumeWriterRegistry& instance();

    // Registering a name again replaces the earlier writer for later resumes.
    void register_writer(std::string name, ResumeWriter writer);
    // The writers registered now, in name order.
    std::vector<std::shared_ptr<const ResumeWriter>> writers() const;

private:
    ResumeWriterRegistry() = default;
    NamedEntries<ResumeWriter> entries_;
};

}  // namespace tovaline::graph
