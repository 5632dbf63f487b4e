// Hook sources: where a rule application starts, one column per hook left
// node (in left-node order), each column a list of candidate darts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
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

} // namespace orvane
