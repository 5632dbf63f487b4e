// Hook sources: where a rule application starts, one column per hook left
// node (in left-node order), each column a list of candidate darts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../kernel/common.hpp"

namespace orvane {

// The abstract source the engine reads. It is only ever borrowed through
// this interface, never owned: hence no virtual destructor, and a protected
// one so that nothing can delete through it.
class InputHooks {
public:
    virtual std::vector<std::uint32_t> column(std::size_t col) const = 0;
    virtual std::uint32_t get(std::size_t col, std::size_t row) const = 0;
    virtual std::size_t sizeCol() const = 0;
    virtual std::size_t sizeRow(std::size_t col) const = 0;

protected:
    InputHooks() = default;
    InputHooks(const InputHooks &) = default;
    InputHooks &operator=(const InputHooks &) = default;
    ~InputHooks() = default;
};

// One dart per column. Ids are kept as given: duplicates, missing darts and
// the none value itself are not tested here.
template <class Modeler>
class AtomicInputHooks final : public InputHooks {
public:
    AtomicInputHooks() = default;
    explicit AtomicInputHooks(std::vector<std::uint32_t> ids) : ids_(std::move(ids)) {}
    AtomicInputHooks(const AtomicInputHooks &) = default;
    // A move hands the list over and leaves the source with no column.
    AtomicInputHooks(AtomicInputHooks &&o) noexcept : InputHooks(o), ids_(std::move(o.ids_)) {
        o.ids_.clear();
    }
    AtomicInputHooks &operator=(const AtomicInputHooks &) = default;
    AtomicInputHooks &operator=(AtomicInputHooks &&o) noexcept {
        if (this != &o) {
            ids_ = std::move(o.ids_);
            o.ids_.clear();
        }
        return *this;
    }
    ~AtomicInputHooks() = default;

    std::vector<std::uint32_t> column(std::size_t col) const override {
        if (col >= ids_.size())
            throw std::out_of_range("Index out of range");
        return {ids_[col]};
    }
    std::uint32_t get(std::size_t col, std::size_t row) const override {
        return col < ids_.size() && row == 0 ? ids_[col] : NONE;
    }
    std::size_t sizeCol() const override { return ids_.size(); }
    std::size_t sizeRow(std::size_t col) const override { return col < ids_.size() ? 1 : 0; }

    const std::vector<std::uint32_t> &ids() const { return ids_; }

private:
    std::vector<std::uint32_t> ids_;
};

namespace detail {

// The engine's two lines on standard error, each flushed at once.
inline void hookErrorLine(const char *text) { std::cerr << text << std::endl; }

// The refusal of hooks whose count is not the rule's number of hook nodes.
[[noreturn]] inline void wrongHookCount() {
    hookErrorLine("ERROR NOT ENOUGH HOOKS!!");
    throw OrvaneInputHookWrongSizeException();
}

} // namespace detail

// The hooks of the dict form: one dart per hook node, each placed by the
// name of its left node. `Rule` offers hooks(), leftsize() and left(i).
template <class Rule, class Hooks>
class NamedHooks {
public:
    explicit NamedHooks(const Rule &rule)
        : rule_(rule), hookNodes_(rule.hooks()), ids_(hookNodes_.size(), NONE), given_(hookNodes_.size(), false) {}

    // The place among the hook nodes of the first left node of that name.
    std::size_t place(const std::string &name) const {
        for (std::size_t i = 0; i < rule_.leftsize(); ++i) {
            if (rule_.left(static_cast<std::uint32_t>(i)).name() != name)
                continue;
            for (std::size_t h = 0; h < hookNodes_.size(); ++h)
                if (hookNodes_[h] == i)
                    return h;
            throw std::runtime_error("left node '" + name + "' is not a hook node");
        }
        throw OrvaneUnfoundLeftNodeExpcetion();
    }

    void set(std::size_t place, std::uint32_t dart) {
        ids_[place] = dart;
        given_[place] = true;
    }

    // A hook node left unnamed is a hook missing: the hook count's refusal.
    Hooks hooks() const {
        for (bool g : given_)
            if (!g)
                detail::wrongHookCount();
        return Hooks(ids_);
    }

private:
    const Rule &rule_;
    std::vector<std::uint32_t> hookNodes_;
    std::vector<std::uint32_t> ids_;
    std::vector<bool> given_;
};

} // namespace orvane
