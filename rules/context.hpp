// The expression context: where an expression is being evaluated (modeler,
// rule, G-map, the left darts of the match row, the row, the right node and
// its darts).
#pragma once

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

template <class Modeler>
class ExprContext {
public:
    using GMap = typename Modeler::GMap;
    using Rule = IRule<Modeler>;
    using Handle = HDart<Modeler>;
    using Keep = typename ContextKeep<Modeler>::type;
    using DartList = std::vector<std::uint32_t>;

    // The left-dart list is shared, never borrowed: a copy of the context,
    // or one kept by an expression past its call, still reads it safely.
    ExprContext(const Modeler &modeler, const Rule &rule, GMap &gmap,
                std::shared_ptr<const DartList> leftpattern, std::uint32_t rowid,
                std::uint32_t rnodeid, std::uint32_t lid, std::uint32_t rid, Keep keep = Keep())
        : modeler_(modeler.ref()), rule_(rule.ref()), gmap_(&gmap),
          leftpattern_(leftpattern ? std::move(leftpattern) : std::make_shared<const DartList>()),
          rowid_(rowid), rnodeid_(rnodeid), lid_(lid), rid_(rid), keep_(std::move(keep)) {}

    // The modeler and the rule are named weakly: reading one that is gone
    // raises. G-maps live as long as the process.
    Modeler &modeler() const { return modeler_.get(); }
    Rule &rule() const { return rule_.get(); }
    GMap &gmap() const { return *gmap_; }

    const DartList &leftDarts() const { return *leftpattern_; }
    const std::shared_ptr<const DartList> &sharedLeftDarts() const { return leftpattern_; }
    std::uint32_t rowid() const { return rowid_; }
    std::uint32_t rnodeid() const { return rnodeid_; }
    std::uint32_t lid() const { return lid_; }
    std::uint32_t rid() const { return rid_; }

    // Handles resolve through the G-map's own modeler, which may differ from
    // the context's modeler.
    std::vector<Handle> leftpattern() const {
        gmap_->modeler(); // an empty list too raises once it is gone
        std::vector<Handle> out;
        out.reserve(leftpattern_->size());
        for (std::uint32_t d : *leftpattern_)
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
    std::shared_ptr<const DartList> leftpattern_;
    std::uint32_t rowid_;
    std::uint32_t rnodeid_;
    std::uint32_t lid_;
    std::uint32_t rid_;
    Keep keep_;
};

} // namespace orvane
