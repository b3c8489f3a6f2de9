#pragma once
// Create, parse and serialise, once for every sealed record kind. A kind gives
// a codec:
//   static constexpr std::string_view kType;            its type tag
//   static json body(const State&);                     its canonical body
//   static Data read(const json& body);                 strict reading of a body
//   static void prepare(State&);                        checks, derived fields
// Parsing rebuilds the record from the body and seals it again, so a text is
// accepted only when it is byte for byte what create would have written.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tovaline/core/canonical_record.hpp"

namespace tovaline::core::sealing {

template <class Codec, class State>
std::shared_ptr<const State> seal(State state) {
    Codec::prepare(state);
    state.id = seal_record(Codec::kType, Codec::body(state)).id;
    return std::make_shared<const State>(std::move(state));
}

template <class Codec, class State>
std::shared_ptr<const State> open(std::string_view text) {
    const OpenedRecord opened = open_record(Codec::kType, text);
    State state;
    state.data = Codec::read(opened.record);
    Codec::prepare(state);
    SealedText resealed = seal_record(Codec::kType, Codec::body(state));
    check_resealed(Codec::kType, text, opened, resealed);
    state.id = std::move(resealed.id);
    return std::make_shared<const State>(std::move(state));
}

template <class Codec, class State>
std::string canonical_text(const State& state) {
    return sealed_record_text(Codec::kType, state.id, Codec::body(state));
}

}  // namespace tovaline::core::sealing
