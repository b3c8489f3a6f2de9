#pragma once
// The checkpoint store an operation cannot do without.

#include <memory>
#include <stdexcept>
#include <string>

#include "tovaline/checkpoint/checkpoint_store.hpp"

namespace tovaline::graph {

// std::runtime_error naming `operation` when `store` is null.
inline checkpoint::CheckpointStore& require_store(const std::shared_ptr<checkpoint::CheckpointStore>& store,
                                                  const char* operation) {
    if (!store) {
        throw std::runtime_error(std::string(operation) +
                                 ": no checkpoint store is installed (pass one to compile or call set_checkpoint_store)");
    }
    return *store;
}

}  // namespace tovaline::graph
