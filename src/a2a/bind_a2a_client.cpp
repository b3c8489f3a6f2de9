// A2AClient: a remote agent's card, messages and tasks, with the interpreter
// lock released around every request.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "a2a/bind_a2a.hpp"
#include "module/text_arg.hpp"
#include "module/without_gil.hpp"
#include "tovaline/a2a/client.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

namespace {

using a2a::A2AClient;

// Whole seconds toward zero, as a signed 32-bit count (0.5 gives 0, -1.5 gives
// -1; the engine gives those a meaning). NaN, the infinities and counts beyond
// that range have no such form.
std::int32_t whole_seconds(double seconds) {
    // Trunc keeps NaN as NaN and an infinity as infinite, so one isfinite check rejects both.
    // 2147483647.9 truncates to the int32 maximum and passes, while 2147483648.0 is rejected.
    const double whole = std::trunc(seconds);
    if (!std::isfinite(whole) || whole < std::numeric_limits<std::int32_t>::min() ||
        whole > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("A2AClient.set_timeout: seconds must be a finite number within 32-bit range");
    // The checks above keep whole within int32 range, so this conversion is defined.
    return static_cast<std::int32_t>(whole);
}

}  // namespace

void bind_a2a_client(py::module_& a2a) {
    // The class is held by shared_ptr, so every Python reference to a client shares one C++
    // object.
    py::class_<A2AClient, std::shared_ptr<A2AClient>> client(
        a2a, "A2AClient",
        "Client for an A2A endpoint. Each method opens an ephemeral HTTP connection \u2014 the client is "
        "thread-safe with no shared session state.");
    client.def(py::init([](TextArg base_url) {
                   return std::make_shared<A2AClient>(std::move(base_url).take("A2AClient.base_url"));
               }),
               py::arg("base_url"),
               "Construct a client against an agent's base URL (for example https://agent.example.com). The "
               "/.well-known card path is appended automatically on discovery.");
    // A Python float becomes whole seconds toward zero, so 2.9 sets 2. NaN or an out-of-range
    // value raises before the client is changed.
    client.def(
        "set_timeout", [](A2AClient& self, double seconds) { self.set_timeout(whole_seconds(seconds)); },
        py::arg("seconds"), "Override the default 30 s per-request timeout.");
    client.def(
        "fetch_agent_card",
        [](A2AClient& self, bool force) {
            // The callable receives the cancel object from call_peer_interruptibly and passes it
            // to the request. self is captured by reference and is used only during this call.
            return call_peer_interruptibly([&](const auto& cancel) { return self.fetch_agent_card(force, cancel); });
        },
        py::arg("force") = false, "GET /.well-known/agent-card.json. Cached after first call unless `force=True`.");
    client.def(
        "send_message",
        [](A2AClient& self, TextArg text, TextArg task_id, TextArg context_id) {
            // Each text is taken into a local string before the request, so the by-reference
            // lambda reads values that outlive the call. task_id and context_id default to empty
            // text.
            const std::string message = std::move(text).take("A2AClient.send_message: text");
            const std::string task = std::move(task_id).take("A2AClient.send_message: task_id");
            const std::string context = std::move(context_id).take("A2AClient.send_message: context_id");
            return call_peer_interruptibly(
                [&](const auto& cancel) { return self.send_message_sync(message, task, context, cancel); });
        },
        py::arg("text"), py::arg("task_id") = "", py::arg("context_id") = "",
        "Send `text` as a single TextPart; returns the resulting Task. Pass `task_id`/`context_id` to continue an "
        "existing conversation.");
    client.def(
        "get_task",
        [](A2AClient& self, TextArg task_id, std::int32_t history_length) {
            const std::string task = std::move(task_id).take("A2AClient.get_task: task_id");
            return call_peer_interruptibly(
                [&](const auto& cancel) { return self.get_task(task, history_length, cancel); });
        },
        py::arg("task_id"), py::arg("history_length") = 0, "Fetch a snapshot of an existing task by id.");
    client.def(
        "cancel_task",
        [](A2AClient& self, TextArg task_id) {
            const std::string task = std::move(task_id).take("A2AClient.cancel_task: task_id");
            return call_peer_interruptibly([&](const auto& cancel) { return self.cancel_task(task, cancel); });
        },
        py::arg("task_id"), "Request cancellation of a running task.");
    // base_url is read-only; set_timeout is the only setter bound here.
    client.def_property_readonly("base_url", &A2AClient::base_url);
}

}  // namespace tovaline::pybind
