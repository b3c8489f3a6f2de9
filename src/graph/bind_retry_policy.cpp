// RetryPolicy and CacheScope: runtime knobs installed on a compiled engine.
#include "graph/bind_records.hpp"
#include "tovaline/graph/retry_policy.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::CacheScope;
using graph::RetryPolicy;

void bind_retry_policy(py::module_& m) {
    py::class_<RetryPolicy>(m, "RetryPolicy",
                            "Runtime retry policy. It can be installed after compile and overridden per node; "
                            "graph-definition retry_policy remains the declarative default.")
        .def(py::init<>())
        .def_readwrite("max_retries", &RetryPolicy::max_retries)
        .def_readwrite("initial_delay_ms", &RetryPolicy::initial_delay_ms)
        .def_readwrite("backoff_multiplier", &RetryPolicy::backoff_multiplier)
        .def_readwrite("max_delay_ms", &RetryPolicy::max_delay_ms)
        .def_readwrite("jitter_pct", &RetryPolicy::jitter_pct);

    py::enum_<CacheScope>(m, "CacheScope")
        .value("Execution", CacheScope::Execution)
        .value("Reusable", CacheScope::Reusable);
}

}  // namespace tovaline::pybind
