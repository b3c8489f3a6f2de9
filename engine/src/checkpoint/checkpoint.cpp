#include "tovaline/checkpoint/checkpoint.hpp"

#include "tovaline/core/uuid.hpp"

namespace tovaline::checkpoint {

std::string Checkpoint::generate_id() { return core::new_uuid_v7(); }

}  // namespace tovaline::checkpoint
