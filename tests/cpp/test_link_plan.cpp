// The relinking's fast paths against the plain linking rule: random small
// G-maps and rules, each application run twice on the same G-map built
// twice, once with every fast path the plan may take and once with none
// (every step through the linking rule, bar the savings made either way:
// see rules/link_plan.hpp). The outcome (which exception, if any), the
// table size and every link must be the same. Also checks, link by link,
// that a relinking whose links read had their reverse leaves every link it
// changed with its reverse.
#define ORVANE_CHECK_LINKS 1

#include "tests/cpp/check.hpp"
#include "tests/cpp/int_instance.hpp"

#include <cstdint>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using orvane::NONE;

namespace {

using namespace int_instance;
using Hooks = orvane::AtomicInputHooks<IntModeler>;

struct NoGroup {
    NoGroup(std::vector<TestExpr>, std::size_t) {}
    int operator()(const IntCtx &) const { return 0; }
};

int zero() { return 0; }
template <std::uint32_t... S>
IntModeler::Descriptors descriptors(std::integer_sequence<std::uint32_t, S...>) {
    return IntModeler::Descriptors{orvane::EbdOfSlot<int, S>(&zero)...};
}

// A small random case, all of it drawn from one seed.
struct Case {
    std::uint32_t seed;

    // The G-map: a few darts, each dimension a random set of pairs (and so
    // every link two-sided), sometimes a few one-sided writes on top.
    void build(IntGMap &g) const {
        std::mt19937 rng(seed);
        const std::uint32_t n = 1 + rng() % 24;
        g.make_darts(n);
        for (std::uint32_t d = 0; d < 4; ++d) {
            std::vector<std::uint32_t> order(n);
            for (std::uint32_t i = 0; i < n; ++i)
                order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);
            const std::uint32_t pairs = rng() % (n / 2 + 1);
            for (std::uint32_t p = 0; p < pairs; ++p)
                g.link(d, order[2 * p], order[2 * p + 1]);
        }
        if (rng() % 8 == 0)
            for (std::uint32_t w = 1 + rng() % 2; w-- > 0;)
                g.rec(rng() % n).setAlpha(rng() % 4, rng() % n);
    }

    std::int32_t dim(std::mt19937 &rng) const {
        static const std::int32_t dims[] = {0, 1, 2, 3, 0, 1, 2, 3, -1, 4};
        return dims[rng() % 10];
    }

    // The rule: one or two hook nodes (and a few more left nodes), right
    // nodes kept (names repeated) or created, random orbits and arcs, some
    // of them loops or one-sided.
    void rule(IntRule &r, std::vector<std::uint32_t> &hooks, std::uint32_t darts) const {
        std::mt19937 rng(seed * 7919u + 17u);
        const std::size_t k = rng() % 4;
        const std::size_t nh = 1 + (rng() % 4 == 0);
        const std::size_t nl = nh + rng() % 3;
        const char *names[] = {"a", "b", "c", "d", "e"};
        std::vector<std::int32_t> first(k);
        for (auto &o : first)
            o = dim(rng);
        for (std::size_t i = 0; i < nl; ++i) {
            // A second hook node mostly walks as the first does.
            std::vector<std::int32_t> orbit = first;
            if (i > 0 && rng() % 2)
                for (auto &o : orbit)
                    o = dim(rng);
            r.make_leftnode(names[i], orbit, i < nh);
        }
        // A few links among n nodes of one side, some of them loops.
        const auto linkSome = [&](std::size_t links, std::size_t n, std::uint32_t loops, auto &&link, auto &&loop) {
            while (links-- > 0) {
                const std::uint32_t a = rng() % n, b = rng() % n;
                if (rng() % loops == 0)
                    loop(rng() % 4, a);
                else
                    link(rng() % 4, a, b);
            }
        };
        linkSome(rng() % 3, nl, 3, [&](std::uint32_t d, std::uint32_t a, std::uint32_t b) { r.linkLeftNodes(d, a, b); },
                 [&](std::uint32_t d, std::uint32_t a) { r.linkLeftNodes(d, a); });
        const std::size_t nr = 1 + rng() % 4;
        for (std::size_t i = 0; i < nr; ++i) {
            std::vector<std::int32_t> orbit(k);
            for (auto &o : orbit)
                o = dim(rng);
            // Mostly kept from a hook node; sometimes created.
            const std::string name = rng() % 3 == 0 ? "new" + std::to_string(i) : names[rng() % (rng() % 2 ? nh : nl)];
            r.make_rightnode<NoGroup>(name, orbit, std::vector<TestExpr>{});
        }
        linkSome(rng() % 4, nr, 4, [&](std::uint32_t d, std::uint32_t a, std::uint32_t b) { r.linkRightNodes(d, a, b); },
                 [&](std::uint32_t d, std::uint32_t a) { r.linkRightNodes(d, a); });
        r.compile();
        if (rng() % 6 == 0)
            r.rightnode(rng() % nr).setArc(rng() % 4, rng() % nr);
        hooks.clear();
        for (std::size_t h = 0; h < nh; ++h)
            hooks.push_back(rng() % darts);
    }
};

// How an application ended: 0 carried out, else which refusal.
int outcome(IntModeler &m, IntGMap &g, const IntRule &r, const Hooks &hooks, bool fast) {
    try {
        orvane::RuleApplication<IntModeler> app(m, g, r, hooks, {});
        app.setFastPaths(fast);
        app.run();
        return 0;
    } catch (const orvane::OrvaneUnexistentDartException &) {
        return 1;
    } catch (const orvane::OrvaneRefoldPatternException &) {
        return 2;
    } catch (const std::logic_error &e) {
        std::cout << "logic error: " << e.what() << "\n";
        return 9;
    } catch (const std::runtime_error &) {
        return 3;
    }
}

std::vector<std::uint32_t> linksOf(const IntGMap &g) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < g.size(); ++i)
        for (std::uint32_t d = 0; d < 4; ++d)
            out.push_back(g.rec(i).alphas[d]);
    return out;
}

void compareFastAndPlain() {
    // The refusals' lines on standard error are not wanted here.
    std::streambuf *err = std::cerr.rdbuf(nullptr);
    IntModeler m("m", "t", descriptors(std::make_integer_sequence<std::uint32_t, orvane::kEbdKindCount>{}));
    const std::uint32_t seeds = 40000;
    std::uint32_t applied = 0, different = 0;
    IntGMap &fast = m.make_gmap();
    IntGMap &plain = m.make_gmap();
    for (std::uint32_t seed = 0; seed < seeds; ++seed) {
        const Case c{seed};
        fast.clear();
        plain.clear();
        c.build(fast);
        c.build(plain);
        IntRule r("r");
        std::vector<std::uint32_t> hookIds;
        c.rule(r, hookIds, static_cast<std::uint32_t>(fast.size()));
        const Hooks hooks(hookIds);
        // Every other case runs twice, the second time on the result of the
        // first: links made by the application, one-sided ones included.
        for (int round = 0; round < 1 + static_cast<int>(seed % 2); ++round) {
            const int a = outcome(m, fast, r, hooks, true);
            const int b = outcome(m, plain, r, hooks, false);
            applied += a == 0;
            CHECK(a != 9 && b != 9);
            if (a != b || fast.size() != plain.size() || linksOf(fast) != linksOf(plain)) {
                if (++different <= 5)
                    std::cout << "seed " << seed << " round " << round << ": fast and plain differ\n";
            }
        }
    }
    std::cerr.rdbuf(err);
    CHECK(different == 0);
    // Enough cases get through the matching's refusals to mean something.
    CHECK(applied > seeds / 3);
    std::cout << applied << " applications carried out\n";
}

} // namespace

int main() { return orvane_tests::run("link plan", [] { compareFastAndPlain(); }); }
