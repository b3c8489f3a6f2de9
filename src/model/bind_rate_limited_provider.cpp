// RateLimitedProvider: any provider wrapped in the rate-limit retrier.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "model/bindings.hpp"
#include "module/holders.hpp"
#include "tovaline/model/rate_limited_provider.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

// The wrapper is itself a Provider, so Python can pass it anywhere a provider is accepted. Its
// constructor takes any Provider, whether built in or a Python subclass.
void bind_rate_limited_provider(py::module_& m) {
    using model::RateLimitedProvider;
    // keep_alive<1, 2> keeps the Python object of the wrapped provider alive for as long as the
    // wrapper exists. This lets a Python subclass passed inline, as in
    // RateLimitedProvider(MyProvider()), keep its Python-side overrides.
    py::class_<RateLimitedProvider, model::Provider, std::shared_ptr<RateLimitedProvider>>(
        m, "RateLimitedProvider",
        "Wrap a provider so a 429 backs off and retries THE CALL \u2014 not the whole graph.\n"
        "\n"
        "    provider = RateLimitedProvider(OpenAIProvider(...), max_retries=5)\n"
        "    engine = tv.GraphEngine.compile(graph, tv.NodeContext(provider=provider))\n"
        "\n"
        "Retrying at the graph level, which is what you are left doing without this, re-runs every node that "
        "already succeeded. This retries the one HTTP request that failed.\n"
        "\n"
        "Honours the upstream's Retry-After when it sends one, falls back to ``default_wait_seconds`` when it does "
        "not, caps any single sleep at ``max_wait_seconds``, and gives up entirely once ``max_total_wait_seconds`` "
        "of sleeping has accumulated (0 = no total cap).")
        .def(py::init([](std::shared_ptr<model::Provider> provider, std::int32_t max_retries,
                         std::int32_t default_wait_seconds, std::int32_t max_wait_seconds,
                         std::int32_t max_total_wait_seconds) {
                 // All four limits arrive as std::int32_t, so a Python int outside that range
                 // matches no overload and construction fails before any Config field is set.
                 RateLimitedProvider::Config config;
                 config.max_retries = max_retries;
                 config.default_wait_seconds = default_wait_seconds;
                 config.max_wait_seconds = max_wait_seconds;
                 config.max_total_wait_seconds = max_total_wait_seconds;
                 // pybind11 needs the factory to return the class's holder, std::shared_ptr, so
                 // the result of create is converted to one here.
                 return std::shared_ptr<RateLimitedProvider>(RateLimitedProvider::create(share_with_python(std::move(provider)), config));
             }),
             py::keep_alive<1, 2>(), py::arg("provider"), py::arg("max_retries") = 3,
             py::arg("default_wait_seconds") = 30, py::arg("max_wait_seconds") = 120,
             py::arg("max_total_wait_seconds") = 0, "Wrap `provider`. Defaults mirror the C++ Config.");
}

}  // namespace tovaline::pybind
