#pragma once
// What every sealed record holds: its input record, frozen, and the id derived
// from its canonical text. The records are small handles on one such state,
// shared by all their copies, so copying a record costs one reference count and
// nothing can change it after sealing.

#include <memory>
#include <string>

namespace tovaline::core {

template <class Data>
struct SealedState {
    Data data;
    std::string id;
};

template <class Data>
using SealedHandle = std::shared_ptr<const SealedState<Data>>;

}  // namespace tovaline::core
