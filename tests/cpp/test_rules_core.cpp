// The rule engine's core on its own: no Python header, int embeddings in
// place of dicts. Checks multiplicities, nodes and their arcs, node storage
// that never moves, explicit links, compilation and associations, match,
// the grouping of expressions into slots, hooks and result tables.
#include "rules/hooks.hpp"
#include "rules/node.hpp"
#include "rules/result.hpp"
#include "rules/row.hpp"
#include "tests/cpp/check.hpp"
#include "tests/cpp/int_instance.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using orvane::NONE;

namespace {

using namespace int_instance;

// A slot function that remembers its group.
struct TestGroup {
    std::vector<TestExpr> exprs;
    std::size_t kind;
    TestGroup(std::vector<TestExpr> e, std::size_t k) : exprs(std::move(e)), kind(k) {}
    int operator()(const IntCtx &) const { return static_cast<int>(exprs.size()); }
};

std::vector<std::uint32_t> arcsOf(const IntRule::Left &n) {
    return {n.arc(0), n.arc(1), n.arc(2), n.arc(3)};
}

void checkMultiplicity() {
    orvane::RuleNodeMultiplicity m(5, 2);
    CHECK(m.min() == 2 && m.max() == 5);
    CHECK(orvane::RuleNodeMultiplicity(1, 2) == orvane::RuleNodeMultiplicity(2, 1));
    CHECK(orvane::RuleNodeMultiplicity(1, 2) != orvane::RuleNodeMultiplicity(1, 3));
    orvane::RuleNodeMultiplicity d;
    CHECK(d.min() == 1 && d.max() == 1);
}

void checkNodes() {
    IntRule::Left n("n", NONE, {0, -1, 2}, true, orvane::RuleNodeMultiplicity(0, 2));
    CHECK(n.id() == NONE && n.isHook() && n.name() == "n");
    CHECK((n.orbit() == std::vector<std::int32_t>{0, -1, 2}));
    CHECK(n.multiplicity() == orvane::RuleNodeMultiplicity(2, 0));
    CHECK((arcsOf(n) == std::vector<std::uint32_t>{NONE, NONE, NONE, NONE}));
    n.setArc(2, 7);
    CHECK((arcsOf(n) == std::vector<std::uint32_t>{NONE, NONE, 7, NONE}));
    n.setArc(2, NONE);
    CHECK(n.arc(2) == NONE);
    // Four arcs only: a fifth dimension is refused, nothing written.
    CHECK(orvane_tests::throws<std::out_of_range>([&] { n.arc(4); }));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { n.setArc(4, 1); }));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { n.arc(NONE); }));
    CHECK((arcsOf(n) == std::vector<std::uint32_t>{NONE, NONE, NONE, NONE}));
}

void checkMakeAndStableStorage() {
    IntRule r("split", "ops");
    CHECK(r.name() == "split" && r.category() == "ops" && !r.isCompiled());
    IntRule::Left &a = r.make_leftnode("a", {0, 1}, true, orvane::RuleNodeMultiplicity(3, 1));
    CHECK(a.id() == 0 && a.isHook() && a.multiplicity() == orvane::RuleNodeMultiplicity(1, 3));
    const IntRule::Left *first = &r.leftnode(0);
    const IntRule::Right *firstRight = &r.make_rightnode<TestGroup>("a", {0}, std::vector<TestExpr>{});
    // Nodes never move, however far the lists grow (across several chunks).
    for (int i = 1; i < 3000; ++i) {
        IntRule::Left &x = r.make_leftnode("x" + std::to_string(i), {});
        CHECK(x.id() == static_cast<std::uint32_t>(i));
        r.make_rightnode<TestGroup>("y", {}, std::vector<TestExpr>{});
    }
    CHECK(&r.leftnode(0) == first && &r.rightnode(0) == firstRight);
    CHECK(r.leftnode(0).name() == "a" && r.leftnode(2999).name() == "x2999");
    CHECK(r.leftsize() == 3000 && r.rightsize() == 3000);
    CHECK(orvane_tests::throws<std::out_of_range>([&] { r.leftnode(std::uint64_t(3000)); }));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { r.rightnode(std::uint64_t(1) << 40); }));
    CHECK(&r.leftnode(std::string("x5")) == &r.leftnode(5));
    CHECK(orvane_tests::throws<orvane::OrvaneUnfoundLeftNodeExpcetion>([&] { r.leftnode(std::string("nope")); }));
    CHECK(orvane_tests::throws<orvane::OrvaneUnfoundRightNodeExpcetion>([&] { r.rightnode(std::string("nope")); }));
    CHECK(r.countHooks() == 1 && (r.hooks() == std::vector<std::uint32_t>{0}));
    // Copies leave the rule unchanged.
    std::vector<IntRule::Left> copies = r.leftnodes();
    copies[0].setArc(1, 9);
    CHECK(r.leftnode(0).arc(1) == NONE);
}

void checkLinks() {
    IntRule r("links");
    for (const char *n : {"a", "b", "c", "d"})
        r.make_leftnode(n, {});
    r.linkLeftNodes(0, 0, 1);
    CHECK(r.leftnode(0).arc(0) == 1 && r.leftnode(1).arc(0) == 0);
    // Relinking a frees its former partner b.
    r.linkLeftNodes(0, 0, 2);
    CHECK(r.leftnode(0).arc(0) == 2 && r.leftnode(2).arc(0) == 0 && r.leftnode(1).arc(0) == 1);
    // A loop frees the partner too.
    r.linkLeftNodes(0, 0);
    CHECK(r.leftnode(0).arc(0) == 0 && r.leftnode(2).arc(0) == 2);
    // A node linked with itself is a loop.
    r.linkLeftNodes(1, 3, 3);
    CHECK(r.leftnode(3).arc(1) == 3);
    // Refused before any change: a fifth dimension, an id past the list.
    r.linkLeftNodes(2, 0, 1);
    CHECK(orvane_tests::throws<orvane::OrvaneDimensionException>([&] { r.linkLeftNodes(4, 2, 3); }));
    CHECK(orvane_tests::throws<orvane::OrvaneDimensionException>([&] { r.linkLeftNodes(4, 2); }));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { r.linkLeftNodes(2, 2, 4); }));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { r.linkLeftNodes(2, 4, 2); }));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { r.linkLeftNodes(2, NONE); }));
    CHECK((arcsOf(r.leftnode(0)) == std::vector<std::uint32_t>{0, NONE, 1, NONE}));
    CHECK((arcsOf(r.leftnode(2)) == std::vector<std::uint32_t>{2, NONE, NONE, NONE}));
    // A former partner written by hand past the list is simply not reset.
    r.leftnode(2).setArc(3, 77);
    r.linkLeftNodes(3, 2, 1);
    CHECK(r.leftnode(2).arc(3) == 1 && r.leftnode(1).arc(3) == 2);

    // The two sides read the second former partner at different times.
    // With a -> b written by hand while b <-> c, linking a with b: the left
    // form reads b's partner c before any change and frees it; the right
    // form reads it after freeing a's partner b, so it finds b and leaves
    // c pointing at b.
    IntRule lr("l"), rr("r");
    for (const char *n : {"a", "b", "c"}) {
        lr.make_leftnode(n, {});
        rr.make_rightnode<TestGroup>(n, {}, std::vector<TestExpr>{});
    }
    lr.linkLeftNodes(0, 1, 2);
    lr.leftnode(0).setArc(0, 1);
    rr.linkRightNodes(0, 1, 2);
    rr.rightnode(0).setArc(0, 1);
    lr.linkLeftNodes(0, 0, 1);
    rr.linkRightNodes(0, 0, 1);
    CHECK((std::vector<std::uint32_t>{lr.leftnode(0).arc(0), lr.leftnode(1).arc(0), lr.leftnode(2).arc(0)} ==
           std::vector<std::uint32_t>{1, 0, 2}));
    CHECK((std::vector<std::uint32_t>{rr.rightnode(0).arc(0), rr.rightnode(1).arc(0), rr.rightnode(2).arc(0)} ==
           std::vector<std::uint32_t>{1, 0, 1}));
    CHECK(orvane_tests::throws<orvane::OrvaneDimensionException>([&] { rr.linkRightNodes(4, 0, 1); }));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { rr.linkRightNodes(0, 0, 3); }));
    rr.linkRightNodes(3, 1);
    CHECK(rr.rightnode(1).arc(3) == 1);
}

void checkCompile() {
    IntRule r("r");
    r.make_leftnode("a", {0}, true);
    r.make_leftnode("b", {0});
    r.make_rightnode<TestGroup>("a", {0}, std::vector<TestExpr>{});
    r.make_rightnode<TestGroup>("c", {0, 2}, std::vector<TestExpr>{});
    // Before compile the association lists are empty.
    CHECK(r.createdRightNodesID().empty() && r.keptRightNodesID().empty() && r.deletedLeftNodesID().empty());
    CHECK(r.sizeCreated() == 0 && r.sizeKept() == 0 && r.sizeDeleted() == 0 && r.assoc(0) == NONE);
    CHECK(orvane_tests::throws<std::out_of_range>([&] { r.isCreated(0); }));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { r.isDeleted(0); }));

    IntRule before(r);
    r.compile();
    CHECK(r.isCompiled());
    CHECK((r.rightAssociations() == std::vector<std::uint32_t>{0, NONE}));
    CHECK((r.leftAssociations() == std::vector<std::uint32_t>{0, NONE}));
    CHECK(r.assoc(0) == 0 && r.assoc(1) == NONE && r.assoc(7) == NONE);
    CHECK((r.createdRightNodesID() == std::vector<std::uint32_t>{1}));
    CHECK((r.keptRightNodesID() == std::vector<std::uint32_t>{0}));
    CHECK((r.deletedLeftNodesID() == std::vector<std::uint32_t>{1}));
    CHECK(r.sizeCreated() == 1 && r.sizeKept() == 1 && r.sizeDeleted() == 1);
    CHECK(r.isCreated(1) && r.isKept(0) && r.isDeleted(1) && !r.isDeleted(0));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { r.isKept(2); }));
    // Frozen: node creation refused with no change; compile again does nothing.
    CHECK(orvane_tests::throws<orvane::OrvaneRuleAlreadyCompiled>([&] { r.make_leftnode("z", {}); }));
    CHECK(orvane_tests::throws<orvane::OrvaneRuleAlreadyCompiled>(
        [&] { r.make_rightnode<TestGroup>("z", {}, std::vector<TestExpr>{{"e", {0}}}); }));
    CHECK(r.leftsize() == 2 && r.rightsize() == 2);
    r.compile();
    CHECK((r.rightAssociations() == std::vector<std::uint32_t>{0, NONE}));
    // Links still work on a compiled rule.
    r.linkRightNodes(0, 0, 1);
    CHECK(r.rightnode(1).arc(0) == 0);

    // A copy keeps the state; the source made before compile is unchanged.
    IntRule copy(r);
    CHECK(copy.isCompiled() && (copy.rightAssociations() == r.rightAssociations()));
    CHECK(!before.isCompiled() && before.leftsize() == 2);
    before.make_leftnode("late", {});
    CHECK(before.leftsize() == 3 && r.leftsize() == 2);
    // A move leaves the source with its compiled flag and nothing else.
    IntRule moved(std::move(copy));
    CHECK(moved.isCompiled() && moved.leftsize() == 2 && moved.name() == "r");
    CHECK(copy.isCompiled() && copy.leftsize() == 0 && copy.rightsize() == 0 && copy.name().empty() &&
          copy.rightAssociations().empty());

    // First equal name wins; names compare exactly.
    IntRule dup("dup");
    dup.make_leftnode("a", {});
    dup.make_leftnode("a", {});
    dup.make_rightnode<TestGroup>("a", {}, std::vector<TestExpr>{});
    dup.make_rightnode<TestGroup>("A", {}, std::vector<TestExpr>{});
    dup.make_rightnode<TestGroup>("a ", {}, std::vector<TestExpr>{});
    dup.compile();
    CHECK((dup.rightAssociations() == std::vector<std::uint32_t>{0, NONE, NONE}));
    CHECK((dup.leftAssociations() == std::vector<std::uint32_t>{0, 0}));
    CHECK(dup.deletedLeftNodesID().empty() && dup.sizeKept() == 1 && dup.sizeCreated() == 2);
}

void checkMatch() {
    using Hooks = orvane::AtomicInputHooks<IntModeler>;
    IntRule r("m");
    r.make_leftnode("h", {0}, true);
    CHECK(r.match(Hooks({5})));
    CHECK(!r.match(Hooks()) && !r.match(Hooks({5, 6})));
    IntRule empty("e");
    CHECK(empty.match(Hooks()) && !empty.match(Hooks({1})));
    for (auto m : {orvane::RuleNodeMultiplicity(2, 2), orvane::RuleNodeMultiplicity(0, 0)}) {
        IntRule bad("b");
        bad.make_leftnode("h", {0}, true);
        bad.make_leftnode("x", {0}, false, m);
        CHECK(!bad.match(Hooks({5})));
    }
    IntRule ok("o");
    ok.make_leftnode("h", {0}, true, orvane::RuleNodeMultiplicity(0, 7));
    CHECK(ok.match(Hooks({5})));
}

template <std::size_t K>
const TestGroup *groupAt(const IntRule::Right &n) {
    const auto &slot = orvane::get<K>(n.slots());
    return slot ? slot->template target<TestGroup>() : nullptr;
}

template <std::size_t... K>
std::vector<const TestGroup *> groupsOf(const IntRule::Right &n, std::index_sequence<K...>) {
    return {groupAt<K>(n)...};
}

void checkGrouping() {
    IntRule r("g");
    std::vector<TestExpr> exprs = {{"e0", {}},        {"e1", {0}}, {"e2", {1, 0}}, {"e3", {0, 1}},
                                   {"e4", {2, 0, 2}}, {"e5", {4}}, {"e6", {-1}},   {"e7", {3, 3, 2, 1, 0}}};
    // The node's own orbit plays no part.
    IntRule::Right &n = r.make_rightnode<TestGroup>("n", {1, 2}, exprs, orvane::RuleNodeMultiplicity(0, 3));
    CHECK(n.multiplicity() == orvane::RuleNodeMultiplicity(0, 3));
    auto g = groupsOf(n, std::make_index_sequence<16>{});
    auto names = [](const TestGroup *t) {
        std::vector<std::string> out;
        for (const TestExpr &e : t->exprs)
            out.push_back(e.name);
        return out;
    };
    for (std::size_t k = 0; k < 16; ++k) {
        bool engaged = k == 0 || k == 1 || k == 3 || k == 5 || k == 15;
        CHECK((g[k] != nullptr) == engaged);
        if (g[k])
            CHECK(g[k]->kind == k);
    }
    if (g[0] && g[1] && g[3] && g[5] && g[15]) {
        CHECK((names(g[0]) == std::vector<std::string>{"e0"}));
        CHECK((names(g[1]) == std::vector<std::string>{"e1"}));
        CHECK((names(g[3]) == std::vector<std::string>{"e2", "e3"}));
        CHECK((names(g[5]) == std::vector<std::string>{"e4"}));
        CHECK((names(g[15]) == std::vector<std::string>{"e7"}));
    }
    // A copied node holds slot functions of its own.
    IntRule::Right copy = n;
    CHECK(groupAt<3>(copy) != nullptr && groupAt<3>(copy) != groupAt<3>(n));

    // Replacing an engaged slot: the new group goes in, the caller's stays.
    std::optional<std::function<int(const IntCtx &)>> slot;
    TestGroup first({{"a", {0}}}, 1), second({{"b", {0}}, {"c", {0}}}, 1);
    orvane::makeSlotExpression(slot, first);
    orvane::makeSlotExpression(slot, second);
    CHECK(slot && slot->target<TestGroup>()->exprs.size() == 2 && second.exprs.size() == 2);
}

void checkHooksAndResults() {
    orvane::AtomicInputHooks<IntModeler> h({5, 7});
    const orvane::InputHooks &i = h;
    CHECK(i.sizeCol() == 2 && i.sizeRow(0) == 1 && i.sizeRow(1) == 1 && i.sizeRow(2) == 0);
    CHECK(i.get(1, 0) == 7 && i.get(1, 1) == NONE && i.get(2, 0) == NONE);
    CHECK((i.column(1) == std::vector<std::uint32_t>{7}));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { i.column(2); }));
    orvane::AtomicInputHooks<IntModeler> taken(std::move(h));
    CHECK(taken.sizeCol() == 2 && h.sizeCol() == 0);

    orvane::RuleResult t(2, 3);
    CHECK(t.sizeRow() == 2 && t.sizeCol() == 3 && t(0, 0) == NONE && t(1, 2) == NONE);
    CHECK(orvane_tests::throws<std::out_of_range>([&] { t(2, 0); }));
    CHECK(orvane_tests::throws<std::out_of_range>([&] { t(0, 3); }));
    orvane::RuleResult none(4, 0);
    CHECK(none.sizeRow() == 4 && none.sizeCol() == 0);
    CHECK(orvane_tests::throws<std::out_of_range>([&] { none(0, 0); }));
    // A product past 64 bits is refused, not wrapped round.
    CHECK(orvane_tests::throws<std::length_error>([] { orvane::RuleResult((std::uint64_t(1) << 33) + 1, std::uint64_t(1) << 31); }));
    CHECK(orvane_tests::throws<std::length_error>([] { orvane::RuleResult(std::uint64_t(1) << 61, 1); }));
}

// The application on the int instance: a square face of 8 darts, copied
// from one hook of orbit <0,1>; rows are found depth-first.
int nextInt = 0;
int countedInt() { return nextInt++; }

template <std::uint32_t... S>
IntModeler::Descriptors intDescriptors(std::integer_sequence<std::uint32_t, S...>) {
    return IntModeler::Descriptors{orvane::EbdOfSlot<int, S>(&countedInt)...};
}

// The value of a new dart: its row and the row's hook dart.
struct RowValue {
    RowValue(std::vector<TestExpr>, std::size_t) {}
    int operator()(const IntCtx &c) const { return static_cast<int>(c.rowid() * 100 + c.leftDarts()[0]); }
};

void checkApplication() {
    IntModeler m("m", "t", intDescriptors(std::make_integer_sequence<std::uint32_t, orvane::kEbdKindCount>{}));
    IntModeler::GMap &g = m.make_gmap();
    g.make_darts(8);
    for (std::uint32_t a = 0; a < 8; a += 2) {
        g.link(0, a, a + 1);
        g.link(1, a + 1, (a + 2) % 8);
    }
    IntRule r("copy face");
    r.make_leftnode("a", {0, 1}, true);
    r.make_rightnode<TestGroup>("a", {0, 1}, std::vector<TestExpr>{});
    r.make_rightnode<RowValue>("b", {0, 1}, std::vector<TestExpr>{{"v", {}}});
    r.linkRightNodes(2, 0, 1);
    orvane::AtomicInputHooks<IntModeler> hooks({0});

    // Refusals leave the G-map as it was.
    std::uint64_t changes = g.changeCount();
    CHECK(orvane_tests::throws<std::runtime_error>([&] { orvane::applyRuleCore(m, g, r, hooks); }));
    r.compile();
    CHECK(orvane_tests::throws<orvane::OrvaneInputHookWrongSizeException>(
        [&] { orvane::applyRuleCore(m, g, r, orvane::AtomicInputHooks<IntModeler>()); }));
    CHECK(orvane_tests::throws<orvane::OrvaneUnexistentDartException>(
        [&] { orvane::applyRuleCore(m, g, r, orvane::AtomicInputHooks<IntModeler>({8})); }));
    CHECK(g.size() == 8 && g.changeCount() == changes);

    orvane::applyRuleCore(m, g, r, hooks);
    const std::uint32_t dfs[8] = {0, 1, 7, 6, 5, 4, 3, 2};
    CHECK(g.size() == 16);
    for (std::uint32_t row = 0; row < 8; ++row) {
        std::uint32_t x = dfs[row], copy = 8 + row;
        CHECK(g.rec(x).alpha(2) == copy && g.rec(copy).alpha(2) == x);
        CHECK(orvane::get<0>(g.row(copy)) == static_cast<int>(row * 100 + x));
        // the copy's links are the face's, on the copies
        for (std::uint32_t d = 0; d < 2; ++d) {
            std::uint32_t y = g.rec(x).alpha(d);
            CHECK(g.rec(copy).alpha(d) == g.rec(y).alpha(2));
        }
        // slots without expressions: the one default row of the application
        CHECK(orvane::get<5>(g.row(copy)) == orvane::get<5>(g.row(8)));
    }
    CHECK(orvane::get<5>(g.row(8)) != orvane::get<5>(g.row(0)));
    delete &g;
}

} // namespace

int main() {
    return orvane_tests::run("rule core", [&] {
        checkMultiplicity();
        checkNodes();
        checkMakeAndStableStorage();
        checkLinks();
        checkCompile();
        checkMatch();
        checkGrouping();
        checkHooksAndResults();
        checkApplication();
    });
}
