/*
 * Sets a run's deadline to a timeout in milliseconds from the current clock time.
 */
#include "tovaline/graph/run_config.hpp"

#include "tovaline/core/deadline.hpp"

namespace tovaline::graph {

void RunMetadata::set_timeout_ms(std::uint64_t ms) { deadline = core::saturating_deadline(Clock::now(), ms); }

}  // namespace tovaline::graph
