// The kernel core on its own: no Python header, plain values (shared ints)
// in place of dicts. Checks the embedding-kind table, the two orbit bitmask
// rules, default rows, the linking rule, handles and their weak reference to
// the modeler, the stable record table, the labelling engine, traversals and
// faces.
#include "kernel/chunked_table.hpp"
#include "kernel/common.hpp"
#include "kernel/ebd.hpp"
#include "kernel/ebd_kinds.hpp"
#include "kernel/faces.hpp"
#include "kernel/gmap.hpp"
#include "kernel/handle.hpp"
#include "kernel/labelling.hpp"
#include "kernel/modeler.hpp"
#include "kernel/orbit.hpp"
#include "kernel/row_pool.hpp"
#include "kernel/traversal.hpp"
#include "kernel/weak_ref.hpp"
#include "tests/cpp/check.hpp"

#if defined(PYBIND11_VERSION_MAJOR) || defined(Py_PYTHON_H)
#error "the kernel core must build without Python headers"
#endif

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Value = std::shared_ptr<int>;

// A value kept in a deferred form: a negative -k stands for k. What each was
// made into is kept by address; making one first runs `whileMaking`, as
// making a dict may run Python code.
std::map<const int *, Value> madeFrom;
std::function<void()> whileMaking;
int makings = 0;

} // namespace

namespace orvane {
template <>
struct DeferredValue<Value> {
    static bool deferred(const Value &v) { return v && *v < 0; }
    static bool settle(Value &v) {
        auto it = madeFrom.find(v.get());
        if (it == madeFrom.end())
            return false;
        v = it->second;
        return true;
    }
    static void make(const Value &v) {
        Value hold = v;
        ++makings;
        if (whileMaking)
            whileMaking();
        madeFrom.emplace(hold.get(), std::make_shared<int>(-*hold));
    }
};
} // namespace orvane

namespace {

template <class... Ebds>
using Modeler3 = orvane::IModeler<3, Ebds...>;
using Modeler = orvane::AllEbdKinds<Modeler3, Value>;
using GMap = Modeler::GMap;
using HDart = orvane::HDart<Modeler>;
using U = std::vector<std::uint32_t>;
using Dims = std::vector<std::int32_t>;

// Every factory call hands out the next number.
int nextValue = 0;
Value counted() { return std::make_shared<int>(nextValue++); }

template <std::uint32_t... S>
Modeler::Descriptors descriptors(std::integer_sequence<std::uint32_t, S...>) {
    return Modeler::Descriptors{orvane::EbdOfSlot<Value, S>(&counted)...};
}

Modeler *newModeler() {
    return new Modeler("core", "tests",
                       descriptors(std::make_integer_sequence<std::uint32_t, orvane::kEbdKindCount>{}));
}

template <std::size_t... K>
std::vector<int> rowValues(const Modeler::Row &row, std::index_sequence<K...>) {
    return {*orvane::get<K>(row)...};
}
std::vector<int> rowValues(const Modeler::Row &row) {
    return rowValues(row, std::make_index_sequence<16>{});
}

template <int... Ds>
constexpr std::uint32_t maskOf(std::integer_sequence<int, Ds...>) {
    return (0u | ... | (1u << Ds));
}

void checkKindTable() {
    std::set<std::uint32_t> slots;
    std::size_t lastCount = 0;
    std::string lastDigits;
    orvane::forEachEbdKind([&](auto slot, const orvane::EbdKind &kind) {
        constexpr std::uint32_t S = decltype(slot)::value;
        CHECK(kind.slot == S);
        slots.insert(S);
        // The descriptor type of the slot has exactly the slot's dimensions.
        using E = orvane::EbdOfSlot<Value, S>;
        static_assert(E::kind == S, "descriptor kind differs from its slot");
        static_assert(maskOf(orvane::SlotDims<S>{}) == S, "slot dimensions differ from the slot");
        // Names follow the digits of the dimensions.
        std::string digits, text;
        std::uint32_t mask = 0;
        for (int d : E::dimensions()) {
            digits += std::to_string(d);
            text += (text.empty() ? "" : ",") + std::to_string(d);
            mask |= 1u << d;
        }
        CHECK(mask == S);
        CHECK(text == kind.digits);
        const std::string cls = S == 0 ? "EbdDart" : "Ebd" + digits;
        CHECK(cls == kind.descriptorClass);
        CHECK((S == 0 ? std::string("ebd") : "ebd" + digits) == kind.getter);
        CHECK("Expr3D" + cls == kind.expressionClass);
        // Registration order: by number of dimensions, then by digits.
        const std::size_t count = E::dimCount;
        CHECK(count > lastCount || (count == lastCount && digits > lastDigits) || slots.size() == 1);
        lastCount = count;
        lastDigits = digits;
    });
    CHECK(slots.size() == 16 && *slots.rbegin() == 15);
}

void checkOrbitBitmasks() {
    struct Case {
        Dims dims;
        std::uint32_t oid;
        int slot;
    };
    const Case cases[] = {
        {{}, 0, 0},         {{0, 1}, 3, 3},    {{3, 3}, 8, 8},   {{3, 2, 1, 0}, 15, 15},
        {{4}, 0, -1},       {{-1, 2}, 4, -1},  {{-42}, 0, -1},   {{0, 1, 2, 3, 4}, 15, -1},
    };
    for (const Case &c : cases) {
        CHECK(orvane::Orbit(c.dims).oid() == c.oid);
        CHECK(orvane::orbitId(c.dims) == c.oid);
        CHECK(orvane::ebdSlotOf(c.dims) == c.slot);
    }
}

void checkRowsAndLinks() {
    std::unique_ptr<Modeler> m(newModeler());
    GMap &g = m->make_gmap();
    // Each new dart takes one value per slot, made in slot order.
    nextValue = 100;
    CHECK(g.make_darts(2) == 0);
    CHECK(rowValues(g.row(0)) == std::vector<int>({100, 101, 102, 103, 104, 105, 106, 107, 108,
                                                   109, 110, 111, 112, 113, 114, 115}));
    CHECK(*orvane::get<15>(g.row(1)) == 131);
    // Darts added by one resize share one row of values.
    g.resize(5);
    CHECK(orvane::get<3>(g.row(2)) == orvane::get<3>(g.row(4)));
    CHECK(orvane::get<3>(g.row(2)) != orvane::get<3>(g.row(1)));

    // The linking rule frees the old neighbours of both darts.
    g.link(0, 0, 1);
    g.link(0, 2, 3);
    g.link(0, 1, 2);
    CHECK(g.rec(1).alpha(0) == 2 && g.rec(2).alpha(0) == 1);
    CHECK(g.rec(0).isFree(0) && g.rec(3).isFree(0));
    g.link(7, 0, 4); // no link along a dimension above 3
    CHECK(g.rec(0).isFree(3) && g.rec(4).isFree(3) && g.rec(0).alpha(7) == 0);
    g.unlink(0, 2);
    CHECK(g.rec(1).isFree(0) && g.rec(2).isFree(0));

    // Deleted darts and ids past the table.
    g.link(1, 3, 4);
    g.rec(4).erase();
    CHECK(orvane_tests::throws<orvane::OrvaneUnexistentDartException>([&] { g.neighbourId(4, 1); }));
    CHECK(g.neighbourId(3, 1) == orvane::NONE); // a walk may end on a deleted dart
    CHECK(orvane_tests::throws<orvane::OrvaneUnexistentDartException>([&] { g.dart(5); }));
    CHECK(orvane_tests::throws<orvane::OrvaneUnexistentDartException>([&] { g.link(0, 0, 4); }));
    CHECK(orvane_tests::throws<std::length_error>([&] { g.resize(std::uint64_t(1) << 32); }));
    CHECK(g.size() == 5 && g.exists(3) && !g.exists(4) && !g.exists(5));
    delete &g;
}

// The row pool: rows stay where they were made while others come and go,
// across the small first slabs and the large later ones; a copy holds rows
// of its own sharing the values; freed indices come back, and a pool whose
// last row goes starts again from index 0.
void checkRowPool() {
    using Pool = orvane::RowPool<Value, 16>;
    using Dropped = orvane::Graveyard<Value>;
    const std::uint32_t n = 40000;
    Pool pool;
    std::vector<const void *> where;
    for (std::uint32_t r = 0; r < n; ++r) {
        std::uint32_t parent = r % 2 == 1 ? r - 1 : orvane::NONE;
        if (parent != orvane::NONE)
            ++pool[parent].users;
        CHECK(pool.allocate(1, parent) == r);
        pool[r].set(3, std::make_shared<int>(static_cast<int>(r)));
        where.push_back(&pool[r]);
    }
    bool stable = true, values = true;
    for (std::uint32_t r = 0; r < n; ++r) {
        stable = stable && where[r] == &pool[r];
        values = values && **pool[r].at(3) == static_cast<int>(r) && !pool[r].has(2);
    }
    CHECK(stable && values && pool.live() == n);
    CHECK(pool[4097].parent == 4096 && pool[4096].users == 2 && pool[4097].users == 1);

    Pool copy(pool);
    bool shared = true;
    for (std::uint32_t r = 0; r < n; r += 997)
        shared = shared && &copy[r] != &pool[r] && copy[r].at(3)->get() == pool[r].at(3)->get() &&
                 copy[r].parent == pool[r].parent && copy[r].users == pool[r].users;
    CHECK(shared && copy.live() == n);

    // Releasing an odd row releases its parent with it, once the parent's
    // own dart has let it go too.
    Dropped dropped;
    pool.release(20001, dropped);
    CHECK(pool.live() == n - 1 && pool[20000].users == 1);
    pool.release(20000, dropped);
    CHECK(pool.live() == n - 2);
    std::uint32_t again = pool.allocate(1, orvane::NONE);
    CHECK((again == 20000 || again == 20001) && !pool[again].has(3));
    CHECK(&pool[again] == where[again]);
    pool.release(again, dropped);
    for (std::uint32_t r = 0; r < n; ++r)
        if (r != 20000 && r != 20001)
            pool.release(r, dropped);
    CHECK(pool.live() == 0);
    CHECK(pool.allocate(1, orvane::NONE) == 0 && pool.live() == 1);
    // The copy is untouched by all of it.
    CHECK(**copy[20001].at(3) == 20001 && **copy[n - 1].at(3) == static_cast<int>(n - 1) && copy.live() == n);
}

void checkStableRecords() {
    orvane::ChunkedTable<int> t;
    t.reserve(10);
    t.setSize(10);
    t[3] = 33;
    int *p = &t[3];
    t.reserve(100000);
    t.setSize(100000);
    t[99999] = 7;
    CHECK(&t[3] == p && *p == 33 && t[99999] == 7);
    orvane::ChunkedTable<int> copy(t);
    CHECK(copy.size() == 100000 && copy[3] == 33 && &copy[3] != p);
    // Indexed access and the chunk-by-chunk walk agree on every record,
    // across every chunk boundary, whatever the first chunk's size.
    auto agree = [](auto &table, std::size_t n) {
        table.reserve(n);
        table.setSize(n);
        for (std::size_t i = 0; i < n; ++i)
            table[static_cast<std::uint32_t>(i)] = static_cast<int>(i * 7 + 1);
        std::size_t seen = 0, wrong = 0;
        table.forEach(0, n, [&](int &r, std::size_t i) {
            ++seen;
            wrong += r != static_cast<int>(i * 7 + 1);
        });
        return seen == n && wrong == 0;
    };
    orvane::ChunkedTable<int> wide;
    orvane::ChunkedTable<int, 2> narrow;
    CHECK(agree(wide, 70000) && agree(narrow, 70000));
}

void checkHandlesAndWeakRef() {
    std::unique_ptr<Modeler> m(newModeler());
    GMap &g = m->make_gmap();
    g.make_darts(3);
    HDart h = orvane::handleIn(g, 0);
    h.link(2, orvane::handleIn(g, 2));
    CHECK(h.alpha(2).id == 2 && h.alpha(2) == h.sibling(2) && h.alpha(9) == h);
    Modeler copy(*m);
    CHECK(!(copy.ref() == h.modeler)); // a copy is a modeler of its own
    HDart kept = h.sibling(1);
    m.reset();
    // The G-map and the handles outlive their modeler; using the modeler
    // through them raises.
    CHECK(!kept.modeler.alive() && g.size() == 3);
    bool raised = false;
    try {
        kept.gmap();
    } catch (const std::runtime_error &e) {
        raised = std::string(e.what()) == "the modeler of this object has been destroyed";
    }
    CHECK(raised);
    CHECK(orvane_tests::throws<std::runtime_error>([&] { orvane::handleIn(g, 0); }));
    delete &g;
}

// A square face on darts 0 to 7, free along 2 and 3.
void square(GMap &g) {
    g.make_darts(8);
    for (std::uint32_t k = 0; k < 8; k += 2) {
        g.link(0, k, k + 1);
        g.link(1, k + 1, (k + 2) % 8);
    }
}

void checkLabelling() {
    // One-way edges 4 -> 3 -> 2 -> 1 -> 0 and 0 -> 5: each node takes the
    // smallest starting label among the nodes it reaches.
    const U next = {5, 0, 1, 2, 3, 5};
    U labels = orvane::detail::minReachableLabels(U{9, 8, 7, 6, 5, 1}, false,
                                                  [&](std::uint32_t p, orvane::detail::Adj &out) {
                                                      out.push_back(next[p]);
                                                  });
    CHECK(labels == U({1, 1, 1, 1, 1, 1}));
    // Symmetric edges: components 0-1 and 2-3.
    labels = orvane::detail::minReachableLabels(U{3, 2, 1, 0}, false,
                                                [](std::uint32_t p, orvane::detail::Adj &out) {
                                                    out.push_back(p ^ 1u);
                                                });
    CHECK(labels == U({2, 2, 0, 0}));
}

void checkTraversalsAndFaces() {
    std::unique_ptr<Modeler> m(newModeler());
    GMap &g = m->make_gmap();
    square(g);
    CHECK(orvane::collectOrbit({0, 1}, g, 5) == U({0, 1, 2, 3, 4, 5, 6, 7}));
    CHECK(orvane::collectOrbit({1}, g, 2) == U({1, 2}));
    CHECK(orvane::islet(g, {1, 2, 3}) == U({0, 1, 1, 3, 3, 5, 5, 0}));
    CHECK(orvane::islet(g, {0}, U{7, 6, 5}) == U({6, 6, 5}));
    CHECK(orvane::subOrbitRepresentatives({0, 1}, {1, 2, 3}, g, 4) == U({0, 1, 3, 5}));
    CHECK(orvane::extractFaces2D(g) == std::vector<U>({{0, 2, 4, 6}}));
    auto geometry = orvane::extractGeometryCompacted3D(g);
    CHECK(geometry.first == U({0, 1, 3, 5}));
    CHECK(geometry.second == std::vector<U>({{0, 1, 2, 3}}));
    // A link past the table: the traversal raises, the face walk stops.
    g.rec(4).setAlpha(0, 40);
    CHECK(orvane_tests::throws<orvane::OrvaneUnexistentDartException>([&] { orvane::collectOrbit({0}, g, 4); }));
    CHECK(orvane::extractFaces2D(g) == std::vector<U>({{0, 2, 4}}));
    delete &g;
}

// A row keeps up to two values in itself and moves them to room for all
// sixteen slots when a third is made: whatever the order slots are made in,
// each reads its own value, a copy reads the same values, and the values go
// from the last slot to the first.
void checkRowSlots() {
    using Row = orvane::LazyRow<Value, 16>;
    for (const std::vector<int> &order :
         {std::vector<int>{9, 2}, std::vector<int>{2, 9, 0}, std::vector<int>{15, 7, 3, 11, 0, 14},
          std::vector<int>{5, 4, 3, 2, 1, 0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}) {
        Row row(1, orvane::NONE);
        for (int k : order)
            row.set(static_cast<std::size_t>(k), std::make_shared<int>(100 + k));
        bool own = true;
        for (std::size_t k = 0; k < 16; ++k) {
            const bool made = std::find(order.begin(), order.end(), static_cast<int>(k)) != order.end();
            own = own && row.has(k) == made && (!made || **row.at(k) == 100 + static_cast<int>(k));
        }
        CHECK(own);
        Row copy(row);
        bool same = true;
        for (int k : order)
            same = same && copy.at(static_cast<std::size_t>(k))->get() == row.at(static_cast<std::size_t>(k))->get();
        CHECK(same);
        // Replacing a value keeps the others in place.
        row.set(static_cast<std::size_t>(order[0]), std::make_shared<int>(-1));
        CHECK(**row.at(static_cast<std::size_t>(order[0])) == -1 &&
              **row.at(static_cast<std::size_t>(order.back())) == 100 + order.back());
        orvane::Graveyard<Value> out;
        copy.takeInto(out);
        CHECK(!copy.has(static_cast<std::size_t>(order[0])));
    }
    // Released last slot first.
    std::vector<int> gone;
    {
        Row row(1, orvane::NONE);
        for (int k : {3, 12, 0, 7})
            row.set(static_cast<std::size_t>(k), Value(new int(k), [&gone](int *p) {
                        gone.push_back(*p);
                        delete p;
                    }));
    }
    CHECK((gone == std::vector<int>{12, 7, 3, 0}));
}

// A slot holding a deferred value is made on its first read and then holds
// what it was made into; a slot sharing the deferred value takes the same
// made value without making it again. Code run while making may change the
// G-map: the read then goes by what the G-map holds afterwards.
void checkDeferredValues() {
    std::unique_ptr<Modeler> m(newModeler());
    GMap &g = m->make_gmap();
    g.make_darts(3);
    madeFrom.clear();
    makings = 0;
    Value d = std::make_shared<int>(-7);
    Value a = d, b = d;
    g.exchangeSlot<5>(0, a);
    g.exchangeSlot<5>(1, b);
    d.reset();
    const int *first = g.slotAt(0, 5).get();
    CHECK(*first == 7 && makings == 1);
    CHECK(g.slotAt(0, 5).get() == first && g.slotAt(1, 5).get() == first && makings == 1);
    CHECK(!orvane::DeferredValue<Value>::deferred(g.slotAt(2, 5)) && g.slotAt(2, 5).get() != first);

    // Emptied meanwhile: the dart is gone.
    Value e = std::make_shared<int>(-8);
    g.exchangeSlot<2>(2, e);
    whileMaking = [&] { g.clear(); };
    CHECK(orvane_tests::throws<orvane::OrvaneUnexistentDartException>([&] { g.slotAt(2, 2); }));
    CHECK(g.size() == 0 && makings == 2);

    // Given another value meanwhile: that value is read.
    madeFrom.clear(); // the addresses of the values gone may come back
    g.make_darts(1);
    Value f = std::make_shared<int>(-9);
    g.exchangeSlot<3>(0, f);
    whileMaking = [&] {
        Value plain = std::make_shared<int>(42);
        g.exchangeSlot<3>(0, plain);
    };
    CHECK(*g.slotAt(0, 3) == 42 && makings == 3);
    whileMaking = nullptr;
    delete &g;
}

} // namespace

int main() {
    return orvane_tests::run("kernel core", [&] {
        checkKindTable();
        checkOrbitBitmasks();
        checkRowsAndLinks();
        checkRowPool();
        checkRowSlots();
        checkDeferredValues();
        checkStableRecords();
        checkHandlesAndWeakRef();
        checkLabelling();
        checkTraversalsAndFaces();
    });
}
