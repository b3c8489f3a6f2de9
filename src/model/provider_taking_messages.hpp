#pragma once
// The `self` of Provider's convenience form, complete(messages, ...). It loads
// as any Provider does, but signatures name it by the protocol of providers
// whose complete takes messages (python/tovaline_engine/_provider_typing.py).
// A Python provider overrides complete with the params form alone and so does
// not fit that protocol: a type checker then leaves the convenience overload
// out when it compares the override with Provider.complete, and the documented
// override type-checks as written. Called on a provider that does fit (the
// engine's own), the convenience form type-checks as before.

#include <pybind11/pybind11.h>

#include "tovaline/model/provider.hpp"

namespace tovaline::pybind {

struct ProviderTakingMessages {
    model::Provider& provider;
};

}  // namespace tovaline::pybind

namespace pybind11::detail {

template <>
class type_caster<tovaline::pybind::ProviderTakingMessages> {
public:
    static constexpr auto name = const_name("tovaline_engine._provider_typing.ProviderTakingMessages");

    bool load(handle source, bool convert) { return provider_.load(source, convert); }

    template <class>
    using cast_op_type = tovaline::pybind::ProviderTakingMessages;
    explicit operator tovaline::pybind::ProviderTakingMessages() {
        return {cast_op<tovaline::model::Provider&>(provider_)};
    }

private:
    make_caster<tovaline::model::Provider> provider_;
};

}  // namespace pybind11::detail
