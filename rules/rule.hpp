// A rule: left nodes (the pattern to find, some of them hooks), right nodes
// (the pattern to produce), and the associations that compilation records
// between nodes of equal name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../kernel/chunked_table.hpp"
#include "../kernel/common.hpp"
#include "../kernel/orbit.hpp"
#include "../kernel/weak_ref.hpp"
#include "hooks.hpp"
#include "node.hpp"

namespace orvane {

// Fills or replaces one slot with a copy of the group. The copy is made
// before the slot is touched, so a failure leaves the slot as it was; an
// old function is released only once the new one is in place.
template <class Slot, class Group>
void makeSlotExpression(Slot &slot, const Group &group) {
    Slot fresh(std::in_place, group);
    slot.swap(fresh);
}

namespace detail {
template <class Group, class Slots, class E, std::size_t... K>
void fillSlots(Slots &slots, std::vector<std::vector<E>> &groups, std::index_sequence<K...>) {
    (((groups[K].empty()) ? void() : makeSlotExpression(get<K>(slots), Group(std::move(groups[K]), K))), ...);
}
} // namespace detail

// The slots of a right node made from its expressions: the expressions of
// one kind (the bitmask of their orbit), in list order, form the group of
// slot k; an expression whose orbit holds a value outside the dimensions
// joins no slot. `Group` is the slot function, built from (expressions,
// kind); `E` offers `dims()`.
template <class Modeler, class Group, class E>
AllExpressions<Modeler> groupExpressions(const std::vector<E> &exprs) {
    constexpr std::size_t n = AllExpressions<Modeler>::size;
    std::vector<std::vector<E>> groups(n);
    for (const E &e : exprs) {
        int k = ebdSlotOf(e.dims());
        if (k >= 0 && static_cast<std::size_t>(k) < n)
            groups[static_cast<std::size_t>(k)].push_back(e);
    }
    AllExpressions<Modeler> slots = emptySlots<Modeler>();
    detail::fillSlots<Group>(slots, groups, std::make_index_sequence<n>{});
    return slots;
}

template <class Modeler>
class IRule {
    // The engine is built for dimension 3, the kernel is not: the matching,
    // the right nodes' links (RightLinks), the link plan and the relinking
    // read four links per dart, where a node of another dimension has
    // Dim + 1 arcs. Every use of the engine goes through a rule, so a
    // modeler of another dimension meets this check first; the
    // application meets it too, as it makes this class complete to read
    // the right nodes' slots.
    static_assert(Modeler::dimension == 3,
                  "the rule engine is built for dimension 3: its matching, its right nodes' links and its "
                  "relinking are written for four links per dart (dimensions 0 to 3)");

public:
    using Left = RuleNodeLeft<Modeler>;
    using Right = RuleNodeRight<Modeler>;
    using IdList = std::vector<std::uint32_t>;
    static constexpr const char *kDestroyedMessage = "the rule of this object has been destroyed";

    explicit IRule(std::string name, std::string category = std::string())
        : name_(std::move(name)), category_(std::move(category)), anchor_(this) {}

    // A copy is a rule of its own: same fields, the compiled flag included.
    IRule(const IRule &o)
        : name_(o.name_), category_(o.category_), compiled_(o.compiled_), left_(o.left_),
          right_(o.right_), leftAssoc_(o.leftAssoc_), rightAssoc_(o.rightAssoc_), anchor_(this) {}

    // A move takes over both strings and the four lists; the source keeps
    // its compiled flag and nothing else.
    IRule(IRule &&o)
        : name_(std::move(o.name_)), category_(std::move(o.category_)), compiled_(o.compiled_),
          left_(o.left_), right_(o.right_), leftAssoc_(std::move(o.leftAssoc_)),
          rightAssoc_(std::move(o.rightAssoc_)), anchor_(this) {
        o.name_.clear();
        o.category_.clear();
        o.leftAssoc_.clear();
        o.rightAssoc_.clear();
        o.dropNodes();
    }

    IRule &operator=(const IRule &) = delete;
    IRule &operator=(IRule &&) = delete;

    WeakRef<IRule> ref() const { return WeakRef<IRule>(anchor_); }

    const std::string &name() const { return name_; }
    const std::string &category() const { return category_; }
    bool isCompiled() const { return compiled_; }

    std::size_t leftsize() const { return left_.size(); }
    std::size_t rightsize() const { return right_.size(); }

    // Nodes by position, checked. Nodes never move: a reference stays valid
    // for the life of the rule, however the lists grow.
    Left &leftnode(std::uint64_t i) { return left_[checkedIndex(i, left_.size())]; }
    const Left &leftnode(std::uint64_t i) const { return left_[checkedIndex(i, left_.size())]; }
    Right &rightnode(std::uint64_t i) { return right_[checkedIndex(i, right_.size())]; }
    const Right &rightnode(std::uint64_t i) const { return right_[checkedIndex(i, right_.size())]; }

    // The first node of that name, in list order.
    Left &leftnode(const std::string &name) {
        for (std::size_t i = 0; i < left_.size(); ++i)
            if (left_[asId(i)].name() == name)
                return left_[asId(i)];
        throw OrvaneUnfoundLeftNodeExpcetion();
    }
    Right &rightnode(const std::string &name) {
        for (std::size_t i = 0; i < right_.size(); ++i)
            if (right_[asId(i)].name() == name)
                return right_[asId(i)];
        throw OrvaneUnfoundRightNodeExpcetion();
    }

    std::vector<Left> leftnodes() const { return copyAll(left_); }
    std::vector<Right> rightnodes() const { return copyAll(right_); }

    // Unchecked access for the engine, which keeps ids below the counts.
    const Left &left(std::uint32_t i) const { return left_[i]; }
    const Right &right(std::uint32_t i) const { return right_[i]; }

    Left &make_leftnode(std::string name, std::vector<std::int32_t> orbit, bool hook = false,
                        RuleNodeMultiplicity mult = RuleNodeMultiplicity()) {
        if (compiled_)
            throw OrvaneRuleAlreadyCompiled();
        std::uint32_t id = nextId(left_.size());
        return append(left_, Left(std::move(name), id, std::move(orbit), hook, mult));
    }

    // The expressions are grouped into slots before the compiled flag is
    // tested; on a compiled rule the slots just made are dropped.
    template <class Group, class E>
    Right &make_rightnode(std::string name, std::vector<std::int32_t> orbit,
                          const std::vector<E> &exprs,
                          RuleNodeMultiplicity mult = RuleNodeMultiplicity()) {
        typename Right::Slots slots = groupExpressions<Modeler, Group>(exprs);
        if (compiled_)
            throw OrvaneRuleAlreadyCompiled();
        std::uint32_t id = nextId(right_.size());
        return append(right_, Right(std::move(name), id, std::move(orbit), mult, std::move(slots)));
    }

    // Links the left nodes of ids a and b along dim, first making their
    // former partners loops. Both former partners are read before any
    // change. A former partner that names no node (an arc written by hand)
    // is not reset.
    void linkLeftNodes(std::uint32_t dim, std::uint32_t a, std::uint32_t b) {
        checkLink(dim, a, b, left_.size());
        std::uint32_t p = left_[a].arcAt(dim);
        std::uint32_t q = left_[b].arcAt(dim);
        loopIfNode(left_, dim, p);
        loopIfNode(left_, dim, q);
        left_[a].setArcAt(dim, b);
        left_[b].setArcAt(dim, a);
    }
    void linkLeftNodes(std::uint32_t dim, std::uint32_t a) { makeLoop(left_, dim, a); }

    // As linkLeftNodes, except that b's former partner is read after a's
    // former partner was reset.
    void linkRightNodes(std::uint32_t dim, std::uint32_t a, std::uint32_t b) {
        checkLink(dim, a, b, right_.size());
        loopIfNode(right_, dim, right_[a].arcAt(dim));
        loopIfNode(right_, dim, right_[b].arcAt(dim));
        right_[a].setArcAt(dim, b);
        right_[b].setArcAt(dim, a);
    }
    void linkRightNodes(std::uint32_t dim, std::uint32_t a) { makeLoop(right_, dim, a); }

    // Associates nodes of equal name (the first match wins), then freezes
    // the node lists. A second call does nothing.
    void compile() {
        if (compiled_)
            return;
        IdList la(left_.size(), NONE), ra(right_.size(), NONE);
        for (std::size_t i = 0; i < right_.size(); ++i) {
            try {
                ra[i] = leftnode(right_[asId(i)].name()).id();
            } catch (const OrvaneException &) {
            }
        }
        for (std::size_t i = 0; i < left_.size(); ++i) {
            try {
                la[i] = rightnode(left_[asId(i)].name()).id();
            } catch (const OrvaneException &) {
            }
        }
        leftAssoc_ = std::move(la);
        rightAssoc_ = std::move(ra);
        compiled_ = true;
    }

    const IdList &leftAssociations() const { return leftAssoc_; }
    const IdList &rightAssociations() const { return rightAssoc_; }

    IdList hooks() const {
        IdList out;
        for (std::size_t i = 0; i < left_.size(); ++i)
            if (left_[asId(i)].isHook())
                out.push_back(asId(i));
        return out;
    }
    std::size_t countHooks() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < left_.size(); ++i)
            n += left_[asId(i)].isHook() ? 1 : 0;
        return n;
    }

    // Read from the association lists, which are empty until compile.
    IdList createdRightNodesID() const { return positions(rightAssoc_, true); }
    IdList keptRightNodesID() const { return positions(rightAssoc_, false); }
    IdList deletedLeftNodesID() const { return positions(leftAssoc_, true); }
    std::size_t sizeCreated() const { return countNone(rightAssoc_); }
    std::size_t sizeKept() const { return rightAssoc_.size() - countNone(rightAssoc_); }
    std::size_t sizeDeleted() const { return countNone(leftAssoc_); }

    bool isCreated(std::uint64_t i) const { return rightAssoc_[checkedIndex(i, rightAssoc_.size())] == NONE; }
    bool isKept(std::uint64_t i) const { return rightAssoc_[checkedIndex(i, rightAssoc_.size())] != NONE; }
    bool isDeleted(std::uint64_t i) const { return leftAssoc_[checkedIndex(i, leftAssoc_.size())] == NONE; }

    // The left node of the same name as right node i; none beyond the list.
    std::uint32_t assoc(std::uint64_t i) const { return i < rightAssoc_.size() ? rightAssoc_[static_cast<std::size_t>(i)] : NONE; }

    // Whether the hooks fit: one column per hook node and every left node's
    // multiplicity admitting exactly one match.
    bool match(const InputHooks &hooks) const {
        if (countHooks() != hooks.sizeCol())
            return false;
        for (std::size_t i = 0; i < left_.size(); ++i) {
            const RuleNodeMultiplicity &m = left_[asId(i)].multiplicity();
            if (m.min() > 1 || m.max() == 0)
                return false;
        }
        return true;
    }

    // Every right node's slot table, in rule order (for whoever must see
    // the functions the rule holds).
    template <class F>
    void forEachRightNode(F &&f) {
        for (std::size_t i = 0; i < right_.size(); ++i)
            f(right_[asId(i)]);
    }

private:
    // Rules are many and small: the first chunk holds four nodes, not
    // the hundreds a dart table starts with.
    template <class Node>
    using Table = ChunkedTable<Node, 2>;


    static std::uint32_t checkedIndex(std::uint64_t i, std::size_t n) {
        if (i >= n)
            throw std::out_of_range("Index out of range");
        return static_cast<std::uint32_t>(i);
    }

    // Ids are 32-bit and the all-ones value means none.
    static std::uint32_t nextId(std::size_t n) {
        if (n >= NONE)
            throw std::length_error("a rule holds at most 4294967295 nodes of each side");
        return static_cast<std::uint32_t>(n);
    }

    template <class Node>
    static Node &append(Table<Node> &t, Node &&node) {
        std::size_t n = t.size();
        t.reserve(n + 1);
        Node &slot = t[asId(n)];
        slot = std::move(node);
        t.setSize(n + 1);
        return slot;
    }

    template <class Node>
    static std::vector<Node> copyAll(const Table<Node> &t) {
        std::vector<Node> out;
        out.reserve(t.size());
        for (std::size_t i = 0; i < t.size(); ++i)
            out.push_back(t[asId(i)]);
        return out;
    }

    static void checkDim(std::uint32_t dim) {
        if (dim >= Left::kArcs)
            throw OrvaneDimensionException();
    }

    static void checkLink(std::uint32_t dim, std::uint32_t a, std::uint32_t b, std::size_t n) {
        checkDim(dim);
        checkedIndex(a, n);
        checkedIndex(b, n);
    }

    template <class Node>
    static void loopIfNode(Table<Node> &t, std::uint32_t dim, std::uint32_t p) {
        if (p != NONE && p < t.size())
            t[p].setArcAt(dim, p);
    }

    template <class Node>
    static void makeLoop(Table<Node> &t, std::uint32_t dim, std::uint32_t a) {
        checkDim(dim);
        checkedIndex(a, t.size());
        loopIfNode(t, dim, t[a].arcAt(dim));
        t[a].setArcAt(dim, a);
    }

    static IdList positions(const IdList &assoc, bool none) {
        IdList out;
        for (std::size_t i = 0; i < assoc.size(); ++i)
            if ((assoc[i] == NONE) == none)
                out.push_back(asId(i));
        return out;
    }
    static std::size_t countNone(const IdList &assoc) {
        std::size_t n = 0;
        for (std::uint32_t a : assoc)
            n += a == NONE ? 1 : 0;
        return n;
    }

    // Drops every node's contents (a moved-from rule keeps no function).
    void dropNodes() {
        for (std::size_t i = 0; i < left_.size(); ++i)
            left_[asId(i)] = Left();
        for (std::size_t i = 0; i < right_.size(); ++i)
            right_[asId(i)] = Right();
        left_.setSize(0);
        right_.setSize(0);
    }

    std::string name_;
    std::string category_;
    bool compiled_ = false;
    Table<Left> left_;
    Table<Right> right_;
    IdList leftAssoc_;
    IdList rightAssoc_;
    WeakAnchor<IRule> anchor_;
};

} // namespace orvane
