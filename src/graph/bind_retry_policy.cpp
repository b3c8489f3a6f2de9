// RetryPolicy and CacheScope: runtime knobs installed on a compiled engine.
#include <cstdint>
#include <string>

#include "module/enum_binding.hpp"
#include "module/record_property.hpp"
#include "graph/bind_records.hpp"
#include "tovaline/graph/retry_policy.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using graph::CacheScope;
using graph::RetryPolicy;

namespace {

// A read-write field that refuses, with ValueError naming it, a value no retry
// can use (the graph definition refuses the same values); the field then keeps
// its value.
template <auto Member, class Field>
void def_checked_field(py::class_<RetryPolicy>& cls, const char* name) {
    def_record_property(
        cls, name, [](const RetryPolicy& self) { return self.*Member; },
        [](RetryPolicy& self, Field value) {
            RetryPolicy changed = self;
            changed.*Member = value;
            const graph::RetryPolicyFault fault = graph::find_retry_policy_fault(changed);
            if (fault.member != nullptr) {
                throw py::value_error(std::string("RetryPolicy.") + fault.member + " " + fault.rule + ", not " +
                                      py::repr(py::cast(value)).template cast<std::string>());
            }
            self = changed;
        });
}

}  // namespace

void bind_retry_policy(py::module_& m) {
    py::class_<RetryPolicy> cls(m, "RetryPolicy",
                                "Runtime retry policy. It can be installed after compile and overridden per node; "
                                "graph-definition retry_policy remains the declarative default.");
    cls.def(py::init<>());
    def_checked_field<&RetryPolicy::max_retries, std::int32_t>(cls, "max_retries");
    def_checked_field<&RetryPolicy::initial_delay_ms, std::int32_t>(cls, "initial_delay_ms");
    def_checked_field<&RetryPolicy::backoff_multiplier, float>(cls, "backoff_multiplier");
    def_checked_field<&RetryPolicy::max_delay_ms, std::int32_t>(cls, "max_delay_ms");
    def_checked_field<&RetryPolicy::jitter_pct, float>(cls, "jitter_pct");

    bind_enum<CacheScope>(m);
}

}  // namespace tovaline::pybind
