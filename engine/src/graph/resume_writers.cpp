// The registry of resume writers.
#include "tovaline/graph/resume_writers.hpp"

namespace tovaline::graph {

ResumeWriterRegistry& ResumeWriterRegistry::instance() {
    static ResumeWriterRegistry registry;
    return registry;
}

// Each writer is held behind a shared pointer to const.
void ResumeWriterRegistry::register_writer(std::string name, ResumeWriter writer) {
    entries_.put(std::move(name), std::make_shared<const ResumeWriter>(std::move(writer)));
}

// Writers come in the order of their sorted names; a name whose entry find no longer returns is
// skipped.
std::vector<std::shared_ptr<const ResumeWriter>> ResumeWriterRegistry::writers() const {
    std::vector<std::shared_ptr<const ResumeWriter>> out;
    for (const auto& name : entries_.sorted_names()) {
        if (auto writer = entries_.find(name)) out.push_back(std::move(writer));
    }
    return out;
}

}  // namespace tovaline::graph
