#pragma once
// A bundle admitted into a catalog for one owner scope. Sealed: a handle on
// one immutable state, shared by copies.

#include <string>
#include <string_view>

#include "tovaline/core/record_fields.hpp"
#include "tovaline/core/sealed_state.hpp"
#include "tovaline/program/enumerations.hpp"

namespace tovaline::program {

struct ProgramVersionData {
    std::string bundle_id;
    std::string ownership_scope;
    ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
};

class ProgramVersion {
public:
    // std::invalid_argument for a bundle id that is not a digest or an empty
    // ownership scope.
    static ProgramVersion create(ProgramVersionData data);
    static ProgramVersion parse(std::string_view text);

    const std::string& id() const { return state_->id; }
    const std::string& bundle_id() const { return state_->data.bundle_id; }
    const std::string& ownership_scope() const { return state_->data.ownership_scope; }
    ExecutionGuarantee execution_guarantee() const { return state_->data.execution_guarantee; }
    std::string serialize_canonical() const;

private:
    explicit ProgramVersion(core::SealedHandle<ProgramVersionData> state) : state_(std::move(state)) {}
    core::SealedHandle<ProgramVersionData> state_;
};

}  // namespace tovaline::program

namespace tovaline::core {

template <>
struct RecordFields<program::ProgramVersionData> {
    using D = program::ProgramVersionData;
    static constexpr auto kFields = std::tuple{
        field<&D::bundle_id>("bundle_id"),
        field<&D::ownership_scope>("ownership_scope"),
        field<&D::execution_guarantee>("execution_guarantee"),
    };
};

}  // namespace tovaline::core
