// The artifact enumerations and records. Nested records (a request's poll
// policy, an event's artifact, an operation's artifacts) are live views that
// follow their place in the owner, and are detached, never left pointing at
// freed storage, when that place goes (module/list_views.hpp).
#include "module/enum_binding.hpp"
#include "module/record_property.hpp"
#include "graph/write_lists.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "artifact/bindings.hpp"
#include "module/record_properties.hpp"
#include "tovaline/artifact/artifact.hpp"

namespace py = pybind11;

namespace tovaline::pybind {

using namespace artifact;

namespace {

// These are module-level enums; bind_event, bind_request and bind_operation expose fields of these
// types through def_enum_property.
void bind_enumerations(py::module_& m) {
    bind_enum<ArtifactExecutionMode>(m, "How a generated-artifact provider delivers its result.");
    bind_enum<ArtifactOperationStatus>(m,
                                       "Provider-neutral lifecycle state of a generated-artifact operation.");
    bind_enum<ArtifactEventKind>(m, "Incremental event kind emitted by a streaming artifact provider.");
}

void bind_artifact(py::module_& m) {
    // Records are held by unique_ptr: each initialiser builds the record on the heap and hands
    // ownership to the new Python object.
    py::class_<Artifact, std::unique_ptr<Artifact>> cls(m, "Artifact",
                                                        "Durable reference to generated content. Bytes remain at `uri`.");
    cls.def(py::init<>());
    // Every argument has a default, so a bare Artifact() matches both constructors; pybind11 tries
    // overloads in registration order, so the no-argument one above wins.
    cls.def(py::init([](TextArg identity, TextArg uri, TextArg media_type, std::uint64_t size_bytes,
                        const py::object& metadata) {
                auto artifact = std::make_unique<Artifact>();
                artifact->identity = std::move(identity).take("Artifact.identity");
                artifact->uri = std::move(uri).take("Artifact.uri");
                artifact->media_type = std::move(media_type).take("Artifact.media_type");
                // size_bytes is unsigned 64-bit, so a negative Python int fails argument
                // conversion before this body runs.
                artifact->size_bytes = size_bytes;
                // The default dict is made once, when the init is defined, and shared by every
                // call; here it is only read and converted into JSON.
                artifact->metadata = py_to_json(metadata, "Artifact.metadata");
                return artifact;
            }),
            py::arg("identity") = "", py::arg("uri") = "", py::arg("media_type") = "", py::arg("size_bytes") = 0,
            py::arg("metadata") = py::dict());
    def_text_member<&Artifact::identity>(cls, "identity");
    def_text_member<&Artifact::uri>(cls, "uri");
    def_text_member<&Artifact::media_type>(cls, "media_type");
    def_value_member<&Artifact::size_bytes>(cls, "size_bytes");
    def_json_property(cls, "metadata", &Artifact::metadata);
}

void bind_event(py::module_& m) {
    py::class_<ArtifactEvent, std::unique_ptr<ArtifactEvent>> cls(m, "ArtifactEvent", "One ordered streaming artifact event.");
    cls.def(py::init<>());
    def_enum_property(cls, "kind", &ArtifactEvent::kind);
    def_text_member<&ArtifactEvent::operation_id>(cls, "operation_id");
    def_value_member<&ArtifactEvent::sequence>(cls, "sequence");
    // None while the event holds no artifact. Assigning copies into the stored
    // artifact, so a view read earlier shows the new values; None removes it,
    // which detaches such a view.
    def_record_property(
        cls, "artifact",
        [](LiveRef<ArtifactEvent> self) -> py::object {
            // An event without an artifact reads as None rather than as a view, so absence stays
            // distinct from an empty Artifact.
            if (!self->artifact) return py::none();
            // The view keeps the owning Python object and a locator for the optional's contents,
            // with index 0 since there is only one place, so it can find the stored artifact again
            // after later assignments.
            return make_view(self.object, &*self->artifact, &locate_optional_member<&ArtifactEvent::artifact>, 0);
        },
        [](LiveRef<ArtifactEvent> self, std::optional<LiveRef<Artifact>> value) {
            if (value) {
                Artifact copy = **value;  // the value may be a view of this very artifact
                if (self->artifact) {
                    *self->artifact = std::move(copy);
                } else {
                    self->artifact.emplace(std::move(copy));
                }
            } else {
                self->artifact.reset();
            }
            // This runs after every assignment, None included, so views read earlier either find
            // the stored artifact again or are detached once it has been reset.
            refresh_views(self.object);
        });
    def_json_property(cls, "data", &ArtifactEvent::data);
}

void bind_poll_policy(py::module_& m) {
    py::class_<ArtifactPollPolicy, std::unique_ptr<ArtifactPollPolicy>> cls(
        m, "ArtifactPollPolicy", "Bounded polling policy for one long-running artifact request.");
    cls.def(py::init<>());
    // Stored as given: the provider bridge decides what a zero or negative interval means.
    cls.def(py::init([](std::uint32_t max_attempts, std::int64_t interval_ms) {
                // max_attempts is unsigned 32-bit and interval_ms signed 64-bit, so a negative
                // attempt count fails conversion while a negative interval is kept:
                // ArtifactPollPolicy(3, -5) holds 3 attempts and a -5 ms interval.
                return std::make_unique<ArtifactPollPolicy>(
                    ArtifactPollPolicy{max_attempts, std::chrono::milliseconds(interval_ms)});
            }),
            py::arg("max_attempts") = 60, py::arg("interval_ms") = 1000);
    def_value_member<&ArtifactPollPolicy::max_attempts>(cls, "max_attempts");
    // The duration is exposed as a plain integer: reading returns its count, and writing wraps the
    // given number as milliseconds.
    def_record_property(
        cls, "interval_ms", [](LiveRef<ArtifactPollPolicy> self) { return self->interval.count(); },
        [](LiveRef<ArtifactPollPolicy> self, std::int64_t ms) { self->interval = std::chrono::milliseconds(ms); });
}

void bind_request(py::module_& m) {
    py::class_<ArtifactRequest, std::unique_ptr<ArtifactRequest>> cls(
        m, "ArtifactRequest", "Owned request envelope for a one-shot, streaming, or long-running artifact operation.");
    cls.def(py::init<>());
    // `mode` comes before `idempotency_key` here, unlike the field order.
    cls.def(py::init([](TextArg operation, const py::object& input, ArtifactExecutionMode mode, TextArg idempotency_key,
                        const ArtifactPollPolicy& poll) {
                auto request = std::make_unique<ArtifactRequest>();
                request->operation = std::move(operation).take("ArtifactRequest.operation");
                request->input = py_to_json(input, "ArtifactRequest.input");
                request->mode = mode;
                request->idempotency_key = std::move(idempotency_key).take("ArtifactRequest.idempotency_key");
                request->poll = attached(poll);
                return request;
            }),
            py::arg("operation") = "", py::arg("input") = py::dict(), py::arg("mode") = ArtifactExecutionMode::OneShot,
            py::arg("idempotency_key") = "", py::arg("poll") = ArtifactPollPolicy{});
    def_text_member<&ArtifactRequest::operation>(cls, "operation");
    def_json_property(cls, "input", &ArtifactRequest::input);
    def_text_member<&ArtifactRequest::idempotency_key>(cls, "idempotency_key");
    def_enum_property(cls, "mode", &ArtifactRequest::mode);
    // poll is a live view into the request's own policy rather than a copy, so setting its fields
    // changes the request.
    def_view_member<&ArtifactRequest::poll>(cls, "poll");
    // The token is shared, never copied: reading gives the Python object that
    // holds it while one lives.
    def_record_property(
        cls, "cancel_token", [](LiveRef<ArtifactRequest> self) { return self->cancel_token; },
        [](LiveRef<ArtifactRequest> self, std::shared_ptr<core::CancelToken> token) {
            self->cancel_token = std::move(token);
        });
}

void bind_operation(py::module_& m) {
    py::class_<ArtifactOperation, std::unique_ptr<ArtifactOperation>> cls(
        m, "ArtifactOperation", "Latest or terminal result of a generated-artifact operation.");
    cls.def(py::init<>());
    def_text_member<&ArtifactOperation::id>(cls, "id");
    def_enum_property(cls, "status", &ArtifactOperation::status);
    // A new list on every read, of views that follow their position; assigning
    // replaces the stored list with copies of the given artifacts.
    def_record_property(
        cls, "artifacts",
        [](LiveRef<ArtifactOperation> self) {
            // Index i is what the locator uses to find element i again, so a view follows the
            // position, not the Artifact once there. For example, after a one-element list is
            // assigned, a view read earlier at index 2 has no place left and is detached by the
            // refresh.
            py::list views;
            for (std::size_t i = 0; i < self->artifacts.size(); ++i) {
                views.append(make_view(self.object, &self->artifacts[i],
                                       &locate_member_element<&ArtifactOperation::artifacts>, i));
            }
            return views;
        },
        [](LiveRef<ArtifactOperation> self, std::vector<Artifact> artifacts) {
            // pybind11's list conversion first copies each Artifact out of its Python object, then
            // the move replaces the whole stored vector.
            self->artifacts = std::move(artifacts);
            refresh_views(self.object);
        });
    def_json_property(cls, "output", &ArtifactOperation::output);
    def_text_member<&ArtifactOperation::error_code>(cls, "error_code");
    def_text_member<&ArtifactOperation::error_message>(cls, "error_message");
    // These are bound as methods, so Python calls op.terminal(), and each call asks the operation
    // about its state at that moment.
    cls.def("terminal", [](LiveRef<ArtifactOperation> self) { return self->terminal(); });
    cls.def("succeeded", [](LiveRef<ArtifactOperation> self) { return self->succeeded(); });
    cls.def("failed", [](LiveRef<ArtifactOperation> self) { return self->failed(); });
}

}  // namespace

// The enumerations and ArtifactPollPolicy come before bind_request, because its init defaults are
// values of those types and are converted when it is defined. Artifact comes before the event and
// operation that hold artifacts.
void bind_artifact_records(py::module_& m) {
    bind_enumerations(m);
    bind_artifact(m);
    bind_event(m);
    bind_poll_policy(m);
    bind_request(m);
    bind_operation(m);
}

}  // namespace tovaline::pybind
