// The expression context: where an expression is being evaluated (modeler,
// rule, G-map, the left darts of the match row, the row, the right node and
// its darts).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../kernel/common.hpp"
#include "../kernel/handle.hpp"
#include "../kernel/weak_ref.hpp"

namespace orvane {

template <class Modeler>
class IRule;

// What a context holds besides its references. Nothing by default; an
// instance whose modeler and rule are owned by objects of a host language
// specialises it to keep those objects alive while the context lives.
template <class Modeler>
struct ContextKeep {
    struct type {};
};

// How the engine gets the values of the engaged slots during one
// evaluation: by calling each slot function. One object serves a whole
// evaluation, so that an instance may keep what it makes per call for the
// next; an instance whose G-map can hold a value in a deferred form
// (DeferredValue) may also hand one back instead.
template <class Modeler>
struct SlotEvaluation {
    template <class F, class C>
    auto value(const F &f, const C &ctx) {
        return f(ctx);
    }
};

// The left darts of a context: a view into a list that the view shares
// ownership of, so that a copy of the context, or one kept past its call,
// still reads them. Many views may share one list (the rows of an
// application share blocks of rows). Counting is not atomic, as for
// WeakRef: contexts are copied and released by the thread that holds the
// interpreter lock.
class LeftDarts {
public:
    LeftDarts() = default;
    // A view of a list of its own, a copy of `ids`.
    explicit LeftDarts(const std::vector<std::uint32_t> &ids) : LeftDarts(make(ids.size())) {
        std::copy(ids.begin(), ids.end(), block_ ? block_->ids.data() : nullptr);
    }
    explicit LeftDarts(const std::shared_ptr<const std::vector<std::uint32_t>> &list)
        : LeftDarts(list ? LeftDarts(*list) : LeftDarts()) {}

    // A view of a new list of n ids, to be filled through data() before
    // any other view is cut from it.
    static LeftDarts make(std::size_t n) {
        LeftDarts v;
        if (n == 0)
            return v;
        v.block_ = new Block{1, std::vector<std::uint32_t>(n)};
        v.first_ = v.block_->ids.data();
        v.size_ = static_cast<std::uint32_t>(n);
        return v;
    }
    std::uint32_t *data() { return block_ ? block_->ids.data() : nullptr; }

    // The n ids from `offset` on, sharing this view's list.
    LeftDarts slice(std::size_t offset, std::uint32_t n) const {
        LeftDarts v;
        if (block_) {
            v.block_ = block_;
            ++block_->refs;
            v.first_ = first_ + offset;
            v.size_ = n;
        }
        return v;
    }

    LeftDarts(const LeftDarts &o) : block_(o.block_), first_(o.first_), size_(o.size_) {
        if (block_)
            ++block_->refs;
    }
    LeftDarts(LeftDarts &&o) noexcept : block_(o.block_), first_(o.first_), size_(o.size_) {
        o.block_ = nullptr;
        o.first_ = nullptr;
        o.size_ = 0;
    }
    LeftDarts &operator=(const LeftDarts &o) {
        if (o.block_)
            ++o.block_->refs;
        release();
        block_ = o.block_;
        first_ = o.first_;
        size_ = o.size_;
        return *this;
    }
    LeftDarts &operator=(LeftDarts &&o) noexcept {
        if (this != &o) {
            release();
            block_ = o.block_;
            first_ = o.first_;
            size_ = o.size_;
            o.block_ = nullptr;
            o.first_ = nullptr;
            o.size_ = 0;
        }
        return *this;
    }
    ~LeftDarts() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint32_t *begin() const { return first_; }
    const std::uint32_t *end() const { return first_ + size_; }
    std::uint32_t operator[](std::size_t i) const { return first_[i]; }

    friend bool operator==(const LeftDarts &a, const std::vector<std::uint32_t> &b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const std::vector<std::uint32_t> &a, const LeftDarts &b) { return b == a; }

private:
    struct Block {
        std::size_t refs;
        std::vector<std::uint32_t> ids;
    };

    void release() {
        if (block_ && --block_->refs == 0)
            delete block_;
    }

    Block *block_ = nullptr;
    const std::uint32_t *first_ = nullptr;
    std::uint32_t size_ = 0;
};

template <class Modeler>
class ExprContext {
public:
    using GMap = typename Modeler::GMap;
    using Rule = IRule<Modeler>;
    using Handle = HDart<Modeler>;
    using Keep = typename ContextKeep<Modeler>::type;
    using DartList = std::vector<std::uint32_t>;

    ExprContext(const Modeler &modeler, const Rule &rule, GMap &gmap,
                std::shared_ptr<const DartList> leftpattern, std::uint32_t rowid,
                std::uint32_t rnodeid, std::uint32_t lid, std::uint32_t rid, Keep keep = Keep())
        : ExprContext(modeler, rule, gmap, LeftDarts(std::move(leftpattern)), rowid, rnodeid, lid, rid,
                      std::move(keep)) {}
    ExprContext(const Modeler &modeler, const Rule &rule, GMap &gmap, LeftDarts leftpattern,
                std::uint32_t rowid, std::uint32_t rnodeid, std::uint32_t lid, std::uint32_t rid,
                Keep keep = Keep())
        : modeler_(modeler.ref()), rule_(rule.ref()), gmap_(&gmap), leftpattern_(std::move(leftpattern)),
          rowid_(rowid), rnodeid_(rnodeid), lid_(lid), rid_(rid), keep_(std::move(keep)) {}

    // The engine moves one context from row to row and node to node, and
    // hands each expression a copy.
    void moveToRow(LeftDarts leftpattern, std::uint32_t rowid) {
        leftpattern_ = std::move(leftpattern);
        rowid_ = rowid;
    }
    void moveToNode(std::uint32_t rnodeid, std::uint32_t lid, std::uint32_t rid) {
        rnodeid_ = rnodeid;
        lid_ = lid;
        rid_ = rid;
    }

    // The modeler and the rule are named weakly: reading one that is gone
    // raises. G-maps live as long as the process.
    Modeler &modeler() const { return modeler_.get(); }
    Rule &rule() const { return rule_.get(); }
    GMap &gmap() const { return *gmap_; }

    const LeftDarts &leftDarts() const { return leftpattern_; }
    std::uint32_t rowid() const { return rowid_; }
    std::uint32_t rnodeid() const { return rnodeid_; }
    std::uint32_t lid() const { return lid_; }
    std::uint32_t rid() const { return rid_; }

    // Handles resolve through the G-map's own modeler, which may differ from
    // the context's modeler.
    std::vector<Handle> leftpattern() const {
        gmap_->modeler(); // an empty list too raises once it is gone
        std::vector<Handle> out;
        out.reserve(leftpattern_.size());
        for (std::uint32_t d : leftpattern_)
            out.push_back(handleIn(*gmap_, d));
        return out;
    }
    Handle leftdart() const { return handleIn(*gmap_, lid_); }
    Handle rightdart() const { return handleIn(*gmap_, rid_); }

    const Keep &keep() const { return keep_; }
    Keep &keep() { return keep_; }

private:
    WeakRef<Modeler> modeler_;
    WeakRef<Rule> rule_;
    GMap *gmap_;
    LeftDarts leftpattern_;
    std::uint32_t rowid_;
    std::uint32_t rnodeid_;
    std::uint32_t lid_;
    std::uint32_t rid_;
    Keep keep_;
};

} // namespace orvane
