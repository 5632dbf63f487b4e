// The rule application: the hook check, the matching (match.hpp), the new
// darts, the evaluation of the right nodes' expressions, the relinking
// (link_plan.hpp, relink.hpp) and the write-back of the computed values.
//
// Every refusal that does not come from Python code happens before the
// G-map is touched: the hook check, the limits the matching relies on
// (checked as the rows are found), the limits the rewriting relies on
// (checked on the complete row list) and the relinking's reads (checked on
// the plan). Once darts are appended, Python code runs only inside the
// expressions. They may change the G-map: the application then goes on
// from the G-map as they left it, unless that leaves it unable to (darts
// removed, a dart of a row deleted, a link to be read past the table),
// which it refuses before it writes any arc or value. The engine holds
// indices, never references into the tables, across the expressions, and
// relinks from a copy of the right nodes taken before them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../kernel/common.hpp"
#include "context.hpp"
#include "hooks.hpp"
#include "link_plan.hpp"
#include "match.hpp"
#include "relink.hpp"
#include "rule.hpp"
#include "values.hpp"

namespace orvane {

template <class Modeler>
class RuleApplication {
public:
    using GMap = typename Modeler::GMap;
    using Rule = IRule<Modeler>;
    using Context = ExprContext<Modeler>;
    using Keep = typename ContextKeep<Modeler>::type;
    using Slots = typename Rule::Right::Slots;
    using Values = ComputedValues<typename Modeler::Row>;

    // `modeler` is the modeler the expressions' contexts show; the new
    // darts take their default values from the G-map's own modeler.
    RuleApplication(const Modeler &modeler, GMap &gmap, const Rule &rule, const InputHooks &hooks, Keep keep)
        : modeler_(modeler.ref()), gmap_(gmap), rule_(rule), hooks_(hooks), keep_(std::move(keep)) {}

    // With the fast paths off, the plan takes none of its shorter forms:
    // every step goes to the linking rule, bar the savings made either way
    // (see link_plan.hpp). For tests that compare the two.
    void setFastPaths(bool on) { fastPaths_ = on; }

    // Each stage hands the next what it found: the hook nodes, the right
    // nodes as read before any expression runs (an expression may edit the
    // rule), the match rows, the link plan, the new darts, the computed
    // values.
    void run() {
        gmap_.modeler(); // a G-map whose modeler is gone has no defaults
        const std::vector<std::uint32_t> hookNodes = checkHookCount();
        HookOrbit hook = checkRule(hookNodes);
        checkHookDarts(hookNodes);
        const RightLinks links = RightLinks::make(
            rule_.rightAssociations(), hook.dims.size(),
            [&](std::uint32_t i, std::uint32_t d) { return rule_.right(i).arcAt(d); },
            [&](std::uint32_t i) { return rule_.right(i).orbit(); });
        const std::vector<RightSlots> slots = rightSlots();

        const std::uint64_t removals = gmap_.removalCount();
        const bool twoSided = !gmap_.mayHaveOneSidedLinks();
        const MatchRows rows = Matching<GMap, Rule>(gmap_, rule_, hooks_, hookNodes, links)
                                   .run(freeArcDim(links, hookNodes.size(), hook.node));
        const LinkFacts matched = factsAtMatch(std::move(hook), rows, twoSided);
        LinkPlan plan = planLinks(links, matched, fastPaths_);

        // Created darts are numbered from the table's end as matched. The
        // relinker carries out `plan` as it stands when it runs.
        const RightDarts darts{links, rows, asId(gmap_.size())};
        Relinker<GMap> linker(gmap_, rows, plan, darts.firstCreated, links.created.size());
        const std::uint64_t m = std::uint64_t(rows.count) * links.created.size();
        if (m > GMap::kMaxDarts - gmap_.size())
            GMap::checkCount(GMap::kMaxDarts + std::uint64_t(1));
        if (!twoSided && linker.readsPastTable(gmap_.size() + m))
            throw OrvaneUnexistentDartException();
        gmap_.appendDarts(m);

        const std::uint64_t settled = gmap_.changeCount();
        Values values = evaluate(slots, darts);
        if (gmap_.changeCount() != settled) {
            // What the matching knew of the links no longer holds: the
            // plan is made again from what holds now.
            LinkFacts now = matched;
            now.twoSided = !gmap_.mayHaveOneSidedLinks();
            now.unchanged = false;
            plan = planLinks(links, now, fastPaths_);
            checkAfterExpressions(removals, darts, linker);
        }
        relink(linker);
        values.writeBack(gmap_);
    }

private:
    // The first hook node and its orbit's first k entries, k being the
    // length every other orbit is checked against (none and empty without
    // hook nodes).
    struct HookOrbit {
        std::uint32_t node;
        std::vector<std::int32_t> dims;
    };

    // What the evaluation reads of a right node, taken before any
    // expression runs.
    struct RightSlots {
        Slots slots;
        // The kinds whose slot is engaged, bit k for kind k.
        std::uint16_t kinds;
    };

    // Right node i's dart in row r, once the darts are created: a kept
    // node's is its left node's, a created node's is numbered from the
    // first created dart, row by row.
    struct RightDarts {
        const RightLinks &links;
        const MatchRows &rows;
        std::uint32_t firstCreated;

        std::uint32_t operator()(std::size_t r, std::size_t i) const {
            const RightLinks::Node &n = links.nodes[i];
            return n.isCreated() ? firstCreated + asId(r * links.created.size()) + n.created : rows.left(r, n.left);
        }
    };

    // The rule's hook nodes, as many as there are hooks.
    std::vector<std::uint32_t> checkHookCount() const {
        std::vector<std::uint32_t> hookNodes = rule_.hooks();
        if (hooks_.sizeCol() != hookNodes.size())
            detail::wrongHookCount();
        return hookNodes;
    }

    // Refuses a rule the application cannot take; gives the first hook
    // node's orbit, which every other orbit is at least as long as.
    HookOrbit checkRule(const std::vector<std::uint32_t> &hookNodes) const {
        if (!rule_.isCompiled())
            throw std::runtime_error("the rule is not compiled");
        if (rule_.leftsize() > 0 && hookNodes.empty())
            throw std::runtime_error("a rule with left nodes needs a hook node");
        HookOrbit hook{hookNodes.empty() ? NONE : hookNodes[0], {}};
        if (hook.node != NONE)
            hook.dims = rule_.left(hook.node).orbit();
        const std::size_t k = hook.dims.size();
        for (std::uint32_t h : hookNodes)
            if (rule_.left(h).orbit().size() < k)
                throw std::runtime_error("the orbit of hook node " + quotedName(rule_.left(h).name()) +
                                         " is shorter than the first hook node's");
        for (std::size_t i = 0; i < rule_.rightsize(); ++i)
            if (rule_.right(asId(i)).orbit().size() < k)
                throw std::runtime_error("the orbit of right node " + quotedName(rule_.right(asId(i)).name()) +
                                         " is shorter than the first hook node's");
        for (std::size_t i = 0; i < rule_.leftsize(); ++i)
            checkArcs(rule_.left(asId(i)), rule_.leftsize(), "left");
        for (std::size_t i = 0; i < rule_.rightsize(); ++i)
            checkArcs(rule_.right(asId(i)), rule_.rightsize(), "right");
        return hook;
    }

    template <class Node>
    static void checkArcs(const Node &n, std::size_t count, const char *side) {
        for (std::uint32_t d = 0; d < 4; ++d) {
            std::uint32_t a = n.arcAt(d);
            if (a != NONE && a >= count)
                throw std::runtime_error(std::string(side) + " node " + quotedName(n.name()) +
                                         " has an arc to no " + side + " node");
        }
    }

    void checkHookDarts(const std::vector<std::uint32_t> &hookNodes) const {
        for (std::size_t i = 0; i < hookNodes.size(); ++i)
            if (!gmap_.exists(hooks_.get(i, 0)))
                throw OrvaneUnexistentDartException();
    }

    std::vector<RightSlots> rightSlots() const {
        std::vector<RightSlots> out;
        out.reserve(rule_.rightsize());
        for (std::size_t i = 0; i < rule_.rightsize(); ++i) {
            RightSlots s{rule_.right(asId(i)).slots(), 0};
            s.kinds = engagedKinds(s.slots, std::make_index_sequence<Slots::size>{});
            out.push_back(std::move(s));
        }
        return out;
    }

    template <std::size_t... S>
    static std::uint16_t engagedKinds(const Slots &slots, std::index_sequence<S...>) {
        return static_cast<std::uint16_t>((0u | ... | (get<S>(slots) ? 1u << S : 0u)));
    }

    // What the plan may rely on as the rows are matched: the G-map is as
    // matched, every link has its reverse or not, and what the matching
    // found.
    static LinkFacts factsAtMatch(HookOrbit hook, const MatchRows &rows, bool twoSided) {
        LinkFacts f;
        f.hookNode = hook.node;
        f.hookDims = std::move(hook.dims);
        f.twoSided = twoSided;
        f.unchanged = true;
        f.hookDartsReached = rows.hookDartsReached;
        f.freeDim = rows.freeDim;
        return f;
    }

    // ---- evaluation

    template <std::size_t... S>
    static void evaluateSlots(const Slots &slots, const Context &ctx, SlotEvaluation<Modeler> &eval, Values &values,
                              std::index_sequence<S...>) {
        ((get<S>(slots) ? values.template add<S>(ctx.rid(), eval.value(*get<S>(slots), ctx)) : void()), ...);
    }

    // Every row's values, row by row and right node by right node.
    Values evaluate(const std::vector<RightSlots> &slots, const RightDarts &darts) const {
        const MatchRows &rows = darts.rows;
        if (std::none_of(slots.begin(), slots.end(), [](const RightSlots &n) { return n.kinds != 0; }))
            return Values({});
        std::vector<std::uint16_t> kinds;
        kinds.reserve(slots.size());
        for (const RightSlots &n : slots)
            kinds.push_back(n.kinds);
        Values values(std::move(kinds));
        values.reserve(rows.count);
        const std::size_t nleft = rows.nleft;
        // One context moved from node to node; each expression gets a copy.
        // The left darts of a row are carved from a block of rows, which
        // the contexts that name it keep alive.
        constexpr std::size_t kLeftBlockRows = 1024;
        Context ctx(modeler_.get(), rule_, gmap_, LeftDarts(), 0, 0, NONE, NONE, keep_);
        SlotEvaluation<Modeler> eval;
        LeftDarts block;
        std::size_t blockStart = 0;
        for (std::size_t r = 0; r < rows.count; ++r) {
            if (r == 0 || r - blockStart >= kLeftBlockRows) {
                blockStart = r;
                const std::size_t n = std::min(kLeftBlockRows, rows.count - r);
                block = LeftDarts::make(n * nleft);
                std::uint32_t *out = block.data();
                for (std::size_t j = 0; j < n; ++j) {
                    const std::uint32_t *b = rows.row(r + j) + rows.k;
                    std::copy(b, b + nleft, out + j * nleft);
                }
            }
            ctx.moveToRow(block.slice((r - blockStart) * nleft, asId(nleft)), asId(r));
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i].kinds == 0)
                    continue;
                const std::uint32_t a = darts.links.nodes[i].left;
                ctx.moveToNode(asId(i), a == NONE ? NONE : rows.left(r, a), darts(r, i));
                evaluateSlots(slots[i].slots, ctx, eval, values, std::make_index_sequence<Slots::size>{});
            }
        }
        return values;
    }

    // The expressions changed the G-map. What the relinking and the
    // write-back need of it must still hold: every dart a row names is in
    // the table and live, and no link the relinking reads lies past it.
    void checkAfterExpressions(std::uint64_t removals, const RightDarts &darts, const Relinker<GMap> &linker) const {
        if (gmap_.removalCount() != removals)
            throw std::runtime_error("the G-map lost darts while the expressions of the rule ran");
        for (std::size_t r = 0; r < darts.rows.count; ++r)
            for (std::size_t i = 0; i < darts.links.nodes.size(); ++i)
                if (!gmap_.exists(darts(r, i)))
                    throw std::runtime_error(
                        "a dart of the rule application was deleted while the expressions of the rule ran");
        if (gmap_.mayHaveOneSidedLinks() && linker.readsPastTable(gmap_.size()))
            throw OrvaneUnexistentDartException();
    }

    // ---- relinking

    void relink(Relinker<GMap> &linker) {
#ifdef ORVANE_CHECK_LINKS
        LinkCheck<GMap> check(gmap_, linker);
#endif
        if (linker.run())
            gmap_.noteChange();
#ifdef ORVANE_CHECK_LINKS
        check.verify();
#endif
    }

    WeakRef<Modeler> modeler_;
    GMap &gmap_;
    const Rule &rule_;
    const InputHooks &hooks_;
    Keep keep_;
    bool fastPaths_ = true;
};

// Applies `rule` to `gmap` from `hooks`. `modeler` is the one the
// expressions' contexts show; `keep` goes into every context.
template <class Modeler>
void applyRuleCore(const Modeler &modeler, typename Modeler::GMap &gmap, const IRule<Modeler> &rule,
                   const InputHooks &hooks,
                   typename ContextKeep<Modeler>::type keep = typename ContextKeep<Modeler>::type()) {
    RuleApplication<Modeler> app(modeler, gmap, rule, hooks, std::move(keep));
    app.run();
}

} // namespace orvane
