// Rule nodes: the multiplicity, what left and right nodes share, the hook
// flag of a left node and the expression slots of a right node.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../kernel/common.hpp"
#include "context.hpp"

namespace orvane {

// A node's name as the engine's messages quote it: 'name'.
inline std::string quotedName(const std::string &name) { return "'" + name + "'"; }

class RuleNodeMultiplicity {
public:
    // The bounds in either order: the smaller becomes min.
    RuleNodeMultiplicity(std::uint32_t a = 1, std::uint32_t b = 1)
        : min_(std::min(a, b)), max_(std::max(a, b)) {}

    std::uint32_t min() const { return min_; }
    std::uint32_t max() const { return max_; }

    bool operator==(const RuleNodeMultiplicity &o) const { return min_ == o.min_ && max_ == o.max_; }
    bool operator!=(const RuleNodeMultiplicity &o) const { return !(*this == o); }

private:
    std::uint32_t min_;
    std::uint32_t max_;
};

// What both sides share: name, id, orbit (-1 marks a position without a
// dimension), one explicit arc per dimension and the multiplicity.
template <unsigned Dim>
class RuleNode {
public:
    static constexpr std::uint32_t kArcs = Dim + 1;

    RuleNode() : id_(NONE) { clearArcs(); }
    RuleNode(std::string name, std::uint32_t id, std::vector<std::int32_t> orbit,
             RuleNodeMultiplicity mult)
        : name_(std::move(name)), id_(id), orbit_(std::move(orbit)), mult_(mult) {
        clearArcs();
    }

    const std::string &name() const { return name_; }
    std::uint32_t id() const { return id_; }
    const std::vector<std::int32_t> &orbit() const { return orbit_; }
    const RuleNodeMultiplicity &multiplicity() const { return mult_; }

    // The explicit arc along dim; a node has one arc per dimension only.
    std::uint32_t arc(std::uint32_t dim) const { return arcs_[checkedDim(dim)]; }
    // Writes this node's arc only; the target node is not touched.
    void setArc(std::uint32_t dim, std::uint32_t target) { arcs_[checkedDim(dim)] = target; }

    // Unchecked, for callers that have checked dim.
    std::uint32_t arcAt(std::uint32_t dim) const { return arcs_[dim]; }
    void setArcAt(std::uint32_t dim, std::uint32_t target) { arcs_[dim] = target; }

private:
    static std::uint32_t checkedDim(std::uint32_t dim) {
        if (dim >= kArcs)
            throw std::out_of_range("Index out of range");
        return dim;
    }
    void clearArcs() {
        for (std::uint32_t &a : arcs_)
            a = NONE;
    }

    std::string name_;
    std::uint32_t id_;
    std::vector<std::int32_t> orbit_;
    std::uint32_t arcs_[kArcs];
    RuleNodeMultiplicity mult_;
};

template <class Modeler>
class RuleNodeLeft : public RuleNode<Modeler::dimension> {
public:
    using Base = RuleNode<Modeler::dimension>;

    RuleNodeLeft() = default;
    RuleNodeLeft(std::string name, std::uint32_t id, std::vector<std::int32_t> orbit, bool hook,
                 RuleNodeMultiplicity mult)
        : Base(std::move(name), id, std::move(orbit), mult), hook_(hook) {}

    bool isHook() const { return hook_; }

private:
    bool hook_ = false;
};

// The expression slots of a right node: one optional function per embedding
// kind, slot k for kind k, each taking the context and returning a value of
// the embedding type of that kind.
template <class Ctx, class Row>
struct SlotTable;

template <class Ctx, class... Vs>
struct SlotTable<Ctx, otuple<Vs...>> {
    using type = otuple<std::optional<std::function<Vs(const Ctx &)>>...>;
    static constexpr std::size_t size = sizeof...(Vs);
    static type empty() { return type((static_cast<void>(sizeof(Vs)), std::nullopt)...); }
};

template <class Modeler>
using AllExpressions = typename SlotTable<ExprContext<Modeler>, typename Modeler::Row>::type;

template <class Modeler>
AllExpressions<Modeler> emptySlots() {
    return SlotTable<ExprContext<Modeler>, typename Modeler::Row>::empty();
}

template <class Modeler>
class RuleNodeRight : public RuleNode<Modeler::dimension> {
public:
    using Base = RuleNode<Modeler::dimension>;
    using Slots = AllExpressions<Modeler>;

    RuleNodeRight() : slots_(emptySlots<Modeler>()) {}
    RuleNodeRight(std::string name, std::uint32_t id, std::vector<std::int32_t> orbit,
                  RuleNodeMultiplicity mult, Slots slots)
        : Base(std::move(name), id, std::move(orbit), mult), slots_(std::move(slots)) {}

    const Slots &slots() const { return slots_; }
    Slots &slots() { return slots_; }

private:
    Slots slots_;
};

} // namespace orvane
