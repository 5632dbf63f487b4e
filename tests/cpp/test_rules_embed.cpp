// The rule engine on the module's instance, inside an embedded interpreter
// (the module itself is not imported): expressions hold Python callables
// shared by every copy, the grouping files them into slot functions, the
// collector helpers reach every callable a slot table holds, and a context
// shares its dart list and names its modeler and rule weakly.
#include <pybind11/embed.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "pyface/rules3d.hpp"

namespace py = pybind11;
using orvane::NONE;

namespace {

// The module's instance: expressions hold Python callables, shared by
// every copy; a context names its rule weakly and shares its dart list.
void checkInstance() {
    using namespace orvane3d;
    py::object f = py::eval("lambda c: 1");
    auto before = f.ref_count();
    std::vector<Expression3D> exprs = {Expression3D("color", {1, 0}, f), Expr3DHelper<3>("size", f),
                                       Expr3DHelper<12>("w", f), Expression3D("x", {0, 7}, f)};
    CHECK(f.ref_count() == before + 4);
    CHECK((exprs[1].dims() == std::vector<std::int32_t>{0, 1}));
    CHECK((exprs[2].dims() == std::vector<std::int32_t>{2, 3}));
    CHECK(std::string(Expr3DHelper<12>::kindInfo().expressionClass) == "Expr3DEbd23");
    {
        Rule r("inst");
        RuleNodeRight &n = makeRightNode(r, "n", {0}, exprs, orvane::RuleNodeMultiplicity());
        // Slot 3 holds copies of the first two, slot 12 of the third; the
        // fourth is dropped.
        CHECK(f.ref_count() == before + 7);
        const auto &s3 = orvane::get<3>(n.slots());
        const auto &s12 = orvane::get<12>(n.slots());
        CHECK(s3 && s12 && !orvane::get<0>(n.slots()));
        if (s3 && s12) {
            const ExprsOrbit *g3 = s3->target<ExprsOrbit>();
            CHECK(g3 && g3->kind() == 3 && g3->expressions().size() == 2 &&
                  g3->expressions()[0].key() == "color" && g3->expressions()[1].key() == "size");
            CHECK(g3->expressions()[0].fct().is(f));
            CHECK(s12->target<ExprsOrbit>()->expressions()[0].key() == "w");
        }
        int seen = 0;
        r.forEachRightNode([&](RuleNodeRight &node) { forEachExpression(node.slots(), [&](Expression3D &) { ++seen; }); });
        CHECK(seen == 3);
        CHECK(slotFunction(n.slots(), 3).has_value() && !slotFunction(n.slots(), 15).has_value());
        CHECK(orvane_tests::throws<const char *>([&] { slotFunction(n.slots(), 16); }));
        std::vector<SlotFunction> taken = takeSlotFunctions(n.slots());
        CHECK(taken.size() == 2 && !orvane::get<3>(n.slots()));
        taken.clear();
        CHECK(f.ref_count() == before + 4);
    }
    exprs.clear();
    CHECK(f.ref_count() == before);

    // Context: a copy shares the dart list, which outlives the list it was
    // made from; a rule that is gone is reported, not read.
    std::unique_ptr<Modeler> m(newModeler("m", "t"));
    GMap &g = m->make_gmap();
    g.resize(3);
    auto rule = std::make_unique<Rule>("ctx");
    auto list = std::make_unique<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{2, 1});
    Context c(*m, *rule, g, orvane::LeftDarts(*list), 4, 0, NONE, 1);
    Context copy = c;
    list.reset();
    CHECK((copy.leftDarts() == std::vector<std::uint32_t>{2, 1}));
    CHECK(copy.leftpattern().size() == 2 && copy.leftpattern()[0].id == 2 && copy.rightdart().id == 1);
    CHECK(copy.leftdart().id == NONE && copy.rowid() == 4 && &copy.modeler() == m.get());
    CHECK(&copy.rule() == rule.get() && &copy.gmap() == &g);
    rule.reset();
    CHECK(orvane_tests::throws<std::runtime_error>([&] { copy.rule(); }));
    m.reset();
    CHECK(orvane_tests::throws<std::runtime_error>([&] { copy.modeler(); }));
    CHECK(orvane_tests::throws<std::runtime_error>([&] { copy.leftdart(); }));
}

} // namespace

int main() {
    py::scoped_interpreter interp;
    return orvane_tests::run("rule instance", [&] {
        checkInstance();
    });
}
