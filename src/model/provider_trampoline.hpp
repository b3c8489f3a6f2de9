#pragma once
// PyProvider: the native object behind every Python `Provider` instance. Each
// override looks for a Python method of the same name on the instance's class and
// calls it, taking the interpreter lock first, on whatever thread the engine
// calls from.

#include <pybind11/pybind11.h>

#include <string>

#include "tovaline/model/provider.hpp"

namespace tovaline::pybind {

class PyProvider : public model::Provider {
public:
    model::ChatCompletion complete(const model::CompletionParams& params) override;
    model::ChatCompletion complete_stream(const model::CompletionParams& params, const model::ChunkCallback& on_chunk) override;
    std::string get_name() const override;
};

}  // namespace tovaline::pybind
