#pragma once
// The engine tools a compiled graph owns for the tools Python gave it:
// PyToolOwner runs a plain Python tool object, SharedToolRef shares an engine
// tool that Python holds (a bound Tool).

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "module/holders.hpp"
#include "tovaline/model/tool.hpp"

namespace tovaline::pybind {

// A Python object with get_definition(), execute(args) and get_name(). Every
// call takes the interpreter lock on whatever thread it runs on. With `offload`
// the asynchronous execution runs on the runtime's tool pool (core/runtime.hpp).
class PyToolOwner final : public model::Tool {
public:
    PyToolOwner(pybind11::object tool, bool offload);  // needs the interpreter lock
    PyToolOwner(const PyToolOwner&) = delete;
    PyToolOwner& operator=(const PyToolOwner&) = delete;

    model::ChatTool get_definition() const override;
    std::string execute(const json& arguments) override;
    std::string get_name() const override;
    asio::awaitable<std::string> execute_async(const json& arguments) override;

    bool offloaded() const noexcept { return offload_; }

private:
    GilHeld<pybind11::object> tool_;
    bool offload_;
};

// Keeps an engine tool alive for as long as the compiled graph that uses it.
// With a context it checks the run's cancellation token before and after the
// call, unless the tool takes the context itself.
class SharedToolRef final : public model::Tool, public model::ContextualAsyncTool {
public:
    explicit SharedToolRef(std::shared_ptr<model::Tool> inner) : inner_(std::move(inner)) {}

    model::ChatTool get_definition() const override { return inner_->get_definition(); }
    std::string execute(const json& arguments) override { return inner_->execute(arguments); }
    std::string get_name() const override { return inner_->get_name(); }
    asio::awaitable<std::string> execute_async(const json& arguments) override { return inner_->execute_async(arguments); }
    asio::awaitable<std::string> execute_with_context(const json& arguments, model::ToolExecutionContext context) override;

private:
    std::shared_ptr<model::Tool> inner_;
};

// The engine tool for one tool Python gave: a bound Tool is shared, any other
// object runs through a PyToolOwner (offloaded when it is an AsyncTool). Needs
// the interpreter lock.
std::unique_ptr<model::Tool> adopt_tool(const pybind11::handle& item);

}  // namespace tovaline::pybind
