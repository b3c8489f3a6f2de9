#pragma once
// A chain of interceptors around one kind of call (a node call, a provider
// call, a tool call). Each interceptor gets the call's arguments and `next`,
// which runs the rest of the chain and then the call itself: it may change the
// arguments, look at or change the result, or answer without calling `next`.
// Interceptors run in the order they were added. The chain is built before the
// runs that use it and not changed while they do; an empty chain is skipped by
// its holder with one branch, so it costs nothing.

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace tovaline::core {

template <class Signature>
class InterceptorChain;

template <class Result, class... Args>
class InterceptorChain<Result(Args...)> {
public:
    using Call = std::function<Result(Args...)>;

    // Runs the rest of the chain, then the call. Held by value, so an
    // asynchronous interceptor may keep it across a suspension; the chain
    // must outlive the call.
    class Next {
    public:
        Result operator()(Args... args) const {
            if (index_ == chain_->interceptors_.size()) return call_(std::forward<Args>(args)...);
            return chain_->interceptors_[index_](std::forward<Args>(args)..., Next(*chain_, index_ + 1, call_));
        }

    private:
        friend class InterceptorChain;
        Next(const InterceptorChain& chain, std::size_t index, Call call)
            : chain_(&chain), index_(index), call_(std::move(call)) {}
        const InterceptorChain* chain_;
        std::size_t index_;
        Call call_;
    };

    using Interceptor = std::function<Result(Args..., Next next)>;

    void add(Interceptor interceptor) { interceptors_.push_back(std::move(interceptor)); }
    bool empty() const noexcept { return interceptors_.empty(); }

    Result call(Call target, Args... args) const {
        return Next(*this, 0, std::move(target))(std::forward<Args>(args)...);
    }

private:
    std::vector<Interceptor> interceptors_;
};

}  // namespace tovaline::core
