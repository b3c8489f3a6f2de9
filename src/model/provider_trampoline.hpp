#pragma once
// PyProvider: the native object behind every Python `Provider` instance. Each
// override looks for a Python method of the same name on the instance's class and
// calls it, taking the interpreter lock first, on whatever thread the engine
// calls from.

#include <pybind11/pybind11.h>

#include <string>

#include "tovaline/model/provider.hpp"

namespace tovaline::pybind {

class PyProvider : public Provider {
public:
    ChatCompletion complete(const CompletionParams& params) override;
    ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
    std::string get_name() const override;
};

}  // namespace tovaline::pybind
