// Kernel checks that Python cannot reach: the embedding descriptors of a
// modeler (no descriptor is ever handed to Python), the default rows, the
// slot selection, GeometryCommon's data addresses, and how the modeler's
// G-map list grows (or does not, when an allocation fails). The descriptors'
// text forms and properties are read through the classes the module registers.
// A class bound here beside the module has its static properties set as
// pybind11 sets them, through the setter the module puts in their metaclass.
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pyface/embedding.hpp"
#include "pyface/geometry.hpp"
#include "pyface/instance3d.hpp"
#include "tests/cpp/check.hpp"

namespace py = pybind11;
using orvane3d::GeometryCommon;
using orvane3d::UserEbd;

// Every C++ allocation of the process is counted, and one can be made to
// fail: `failIn` = k makes the k-th next allocation throw (0: none armed).
namespace {
long allocations = 0;
long failIn = 0;
} // namespace

// Kept out of line, so that the compiler pairs every `new` with this
// `delete` rather than with the free() inside it.
[[gnu::noinline]] void *operator new(std::size_t n) {
    ++allocations;
    if (failIn > 0 && --failIn == 0)
        throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using orvane_tests::failures;

template <class A, class B>
void checkEqual(const A &got, const B &want, const char *what, int line) {
    if (!(got == want)) {
        ++failures;
        std::cerr << __FILE__ << ":" << line << ": " << what << ": got [" << got << "], want ["
                  << want << "]\n";
    }
}
#define CHECK_EQ(got, want) checkEqual((got), (want), #got, __LINE__)

const char *const kName = "N8pybind114dictE";

// Per embedding kind: the Python class, the orbit text and the text form.
struct Expected {
    const char *cls;
    const char *orbit;
    const char *text;
};

const Expected kExpected[16] = {
    {"EbdDart", "<>", "ebd<N8pybind114dictE - <> - N8pybind114dictE>"},
    {"Ebd0", "<0 >", "ebd<N8pybind114dictE - <a0> - N8pybind114dictE>"},
    {"Ebd1", "<1 >", "ebd<N8pybind114dictE - <a1> - N8pybind114dictE>"},
    {"Ebd01", "<0 1 >", "ebd<N8pybind114dictE - <a0, a1> - N8pybind114dictE>"},
    {"Ebd2", "<2 >", "ebd<N8pybind114dictE - <a2> - N8pybind114dictE>"},
    {"Ebd02", "<0 2 >", "ebd<N8pybind114dictE - <a0, a2> - N8pybind114dictE>"},
    {"Ebd12", "<1 2 >", "ebd<N8pybind114dictE - <a1, a2> - N8pybind114dictE>"},
    {"Ebd012", "<0 1 2 >", "ebd<N8pybind114dictE - <a0, a1, a2> - N8pybind114dictE>"},
    {"Ebd3", "<3 >", "ebd<N8pybind114dictE - <a3> - N8pybind114dictE>"},
    {"Ebd03", "<0 3 >", "ebd<N8pybind114dictE - <a0, a3> - N8pybind114dictE>"},
    {"Ebd13", "<1 3 >", "ebd<N8pybind114dictE - <a1, a3> - N8pybind114dictE>"},
    {"Ebd013", "<0 1 3 >", "ebd<N8pybind114dictE - <a0, a1, a3> - N8pybind114dictE>"},
    {"Ebd23", "<2 3 >", "ebd<N8pybind114dictE - <a2, a3> - N8pybind114dictE>"},
    {"Ebd023", "<0 2 3 >", "ebd<N8pybind114dictE - <a0, a2, a3> - N8pybind114dictE>"},
    {"Ebd123", "<1 2 3 >", "ebd<N8pybind114dictE - <a1, a2, a3> - N8pybind114dictE>"},
    {"Ebd0123", "<0 1 2 3 >", "ebd<N8pybind114dictE - <a0, a1, a2, a3> - N8pybind114dictE>"},
};

std::string text(const py::handle &h) { return py::str(h).cast<std::string>(); }
std::string reprOf(const py::handle &h) { return py::repr(h).cast<std::string>(); }

// One descriptor of a modeler: the kernel's own fields, then what its
// Python class shows for it.
template <std::size_t K>
void checkDescriptor(const orvane3d::Modeler &m, const py::module_ &mod) {
    const auto &d = orvane::get<K>(m.descriptors());
    using E = std::decay_t<decltype(d)>;
    const Expected &x = kExpected[K];

    CHECK_EQ(E::kind, K);
    CHECK_EQ(d.name(), std::string(kName));
    CHECK(d.hasFactory());
    CHECK(d.strings().empty());

    py::dict stored = d.storedDefault();
    CHECK(stored.size() == 0);
    py::dict v1 = d.defValue();
    py::dict v2 = d.defValue();
    CHECK(v1.size() == 0 && v2.size() == 0);
    CHECK(!v1.is(v2));
    CHECK(!v1.is(stored) && !v2.is(stored));
    CHECK(d.storedDefault().is(stored));

    // A copy shares the stored default and keeps making new dicts.
    E copy(d);
    CHECK(copy.storedDefault().is(stored));
    CHECK(!copy.defValue().is(stored));
    CHECK_EQ(copy.name(), d.name());

    // The Python face of this very descriptor.
    py::object obj = py::cast(&d, py::return_value_policy::reference);
    CHECK(py::type::handle_of(obj).is(mod.attr(x.cls)));
    CHECK_EQ(reprOf(obj), std::string(x.text));
    CHECK_EQ(text(obj), std::string(x.text));
    CHECK_EQ(obj.attr("name").cast<std::string>(), std::string(kName));

    py::object o1 = obj.attr("orbit"), o2 = obj.attr("orbit");
    CHECK(py::type::handle_of(o1).is(mod.attr("Orbit")));
    CHECK(!o1.is(o2));
    CHECK_EQ(reprOf(o1), std::string(x.orbit));
    std::vector<std::int32_t> dims = py::cast<std::vector<std::int32_t>>(py::list(o1));
    std::vector<int> want = E::dimensions();
    CHECK(dims == std::vector<std::int32_t>(want.begin(), want.end()));
    std::uint32_t mask = 0;
    for (int dim : want)
        mask |= 1u << dim;
    CHECK_EQ(mask, K);
    CHECK(o1.equal(mod.attr("Orbit")(py::cast(dims))));

    py::object dv1 = obj.attr("defValue"), dv2 = obj.attr("defValue");
    CHECK(py::isinstance<py::dict>(dv1) && py::len(dv1) == 0);
    CHECK(!dv1.is(dv2));
    CHECK(!dv1.is(stored));
    // Reading the properties changed nothing of the descriptor.
    CHECK(d.storedDefault().is(stored) && stored.size() == 0);
}

template <std::size_t... K>
void checkDescriptors(const orvane3d::Modeler &m, const py::module_ &mod, std::index_sequence<K...>) {
    (checkDescriptor<K>(m, mod), ...);
}

template <std::size_t... K>
std::vector<PyObject *> rowDicts(const orvane3d::Row &row, std::index_sequence<K...>) {
    return {orvane::get<K>(row).ptr()...};
}

void checkDefaultRows(const orvane3d::Modeler &m) {
    orvane3d::Row r1 = orvane::defaultEmbeddingRow(m);
    orvane3d::Row r2 = orvane::defaultEmbeddingRow(m);
    auto a = rowDicts(r1, std::make_index_sequence<16>{});
    auto b = rowDicts(r2, std::make_index_sequence<16>{});
    std::set<PyObject *> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    CHECK_EQ(all.size(), 32u);
    for (PyObject *p : all)
        CHECK(PyDict_CheckExact(p) && PyDict_Size(p) == 0);
    // A copied row holds the same dicts.
    orvane3d::Row r3 = r1;
    CHECK(rowDicts(r3, std::make_index_sequence<16>{}) == a);
    orvane::get<3>(r3)["k"] = 1;
    CHECK(orvane::get<3>(r1).contains("k"));
    // No default row receives a descriptor's stored default.
    CHECK(!orvane::get<5>(r1).is(orvane::get<5>(m.descriptors()).storedDefault()));
}

void checkCopiedModeler(const orvane3d::Modeler &m) {
    orvane3d::Modeler copy(m);
    CHECK(orvane::get<0>(copy.descriptors()).storedDefault().is(
        orvane::get<0>(m.descriptors()).storedDefault()));
    CHECK(orvane::get<15>(copy.descriptors()).storedDefault().is(
        orvane::get<15>(m.descriptors()).storedDefault()));
    orvane3d::Row r = orvane::defaultEmbeddingRow(copy);
    CHECK(orvane::get<15>(r).size() == 0);
    CHECK(!orvane::get<15>(r).is(orvane::get<15>(m.descriptors()).storedDefault()));
}

// The operations a rule application uses: darts appended with one shared
// default row, a slot exchanged for a value the caller releases, and the
// change count that every change moves.
void checkApplicationOps(orvane3d::Modeler &m) {
    orvane3d::GMap &g = m.make_gmap();
    g.make_darts(2);
    std::uint64_t before = g.changeCount();
    CHECK_EQ(g.appendDarts(0), 2u);
    CHECK_EQ(g.size(), 2u);
    CHECK_EQ(g.changeCount(), before);
    CHECK_EQ(g.appendDarts(3), 2u);
    CHECK_EQ(g.size(), 5u);
    CHECK_EQ(g.dartCount(), 5u);
    CHECK(g.changeCount() != before);
    for (std::uint32_t i = 2; i < 5; ++i) {
        CHECK_EQ(g.rec(i).id, i);
        for (std::uint32_t d = 0; d < 4; ++d)
            CHECK_EQ(g.rec(i).alpha(d), i);
    }
    auto shared = rowDicts(g.row(2), std::make_index_sequence<16>{});
    CHECK(rowDicts(g.row(4), std::make_index_sequence<16>{}) == shared);
    CHECK(rowDicts(g.row(0), std::make_index_sequence<16>{}) != shared);
    std::set<PyObject *> distinct(shared.begin(), shared.end());
    CHECK_EQ(distinct.size(), 16u);

    py::dict fresh;
    PyObject *old = orvane::get<5>(g.row(3)).ptr();
    before = g.changeCount();
    g.exchangeSlot<5>(3, fresh);
    CHECK(orvane::get<5>(g.row(3)).ptr() != old);
    CHECK(fresh.ptr() == old);
    CHECK(orvane::get<5>(g.row(2)).ptr() == old);
    CHECK(g.changeCount() != before);

    std::uint64_t c = g.changeCount();
    g.link(0, 2, 3);
    CHECK(g.changeCount() != c);
    c = g.changeCount();
    g.rec(4).erase();
    CHECK(g.changeCount() != c);
    c = g.changeCount();
    g.rec(0).setAlpha(7, 1); // no link along 7: nothing changes
    CHECK_EQ(g.changeCount(), c);
    g.rec(0).setAlpha(1, 1);
    CHECK(g.changeCount() != c);

    // Values are made when first asked for. A slot exchanged before any of
    // its dart's values was made hands back nothing; the dart then keeps
    // sharing every other slot with the darts added with it, also those made
    // only afterwards.
    CHECK_EQ(g.appendDarts(3), 5u);
    std::size_t rows = g.rowsInUse();
    py::dict mine;
    PyObject *minePtr = mine.ptr();
    g.exchangeSlot<7>(6, mine);
    CHECK(!mine);
    CHECK_EQ(g.rowsInUse(), rows + 1);
    CHECK(g.slot<7>(6).ptr() == minePtr);
    CHECK(g.slot<7>(5).ptr() != minePtr && g.slot<7>(5).is(g.slot<7>(7)));
    CHECK(g.slot<2>(6).is(g.slot<2>(5)) && g.slot<2>(7).is(g.slot<2>(6)));
    // A second exchange on the same dart swaps in place.
    py::dict again;
    g.exchangeSlot<2>(6, again);
    CHECK(again.is(g.slot<2>(5)));
    CHECK(!g.slot<2>(6).is(g.slot<2>(5)));
    CHECK_EQ(g.rowsInUse(), rows + 1);
    // A dart of make_darts gets its row at the exchange.
    std::uint32_t own = g.make_darts(1);
    py::dict first;
    g.exchangeSlot<0>(own, first);
    CHECK(!first);
    CHECK(g.slot<0>(own).size() == 0 && !g.slot<1>(own).is(g.slot<1>(5)));
    // Dropping the darts gives every row back.
    g.clear();
    CHECK_EQ(g.rowsInUse(), 0u);
}

void checkSlotSelection() {
    using V = std::vector<std::int32_t>;
    const std::pair<V, int> cases[] = {
        {{}, 0},         {{0}, 1},        {{1, 0}, 3},     {{2, 2, 0}, 5},  {{3, 0, 3}, 9},
        {{3, 2, 1, 0}, 15}, {{1, 1}, 2},  {{4}, -1},       {{0, -1}, -1},   {{-42}, -1},
        {{0, 1, 2, 3, 4}, -1}, {{2147483647}, -1}, {{-2147483647 - 1}, -1},
    };
    for (const auto &c : cases) {
        CHECK_EQ(orvane::ebdSlotOf(c.first), c.second);
        CHECK_EQ((UserEbd{"n", c.first}.slot()), c.second);
    }
}

std::uintptr_t dataOf(const py::handle &arr) {
    return arr.attr("ctypes").attr("data").cast<std::uintptr_t>();
}

void checkGeometry() {
    py::module_ np = py::module_::import("numpy");
    py::object f32 = np.attr("float32");

    GeometryCommon empty;
    CHECK(empty.positions_data == nullptr && empty.normals_data == nullptr &&
          empty.texcoords_data == nullptr && empty.colors_data == nullptr &&
          empty.orient_data == nullptr);
    CHECK(empty.vertex_count == 0 && !empty.simd_aligned_16 && !empty.simd_aligned_32);
    CHECK(empty.positions.ndim() == 1 && empty.positions.shape(0) == 0);
    CHECK(empty.orient.ndim() == 1 && empty.orient.shape(0) == 0);
    GeometryCommon emptyCopy(empty);
    CHECK(emptyCopy.positions.is(empty.positions) && emptyCopy.orient.is(empty.orient));
    CHECK(emptyCopy.positions_data != nullptr && emptyCopy.orient_data != nullptr);
    CHECK(!emptyCopy.simd_aligned_16 && !emptyCopy.simd_aligned_32 && emptyCopy.vertex_count == 0);

    py::object pos = np.attr("zeros")(py::make_tuple(2, 3), f32);
    py::object nor = np.attr("ones")(py::make_tuple(2, 3), f32);
    py::object tex = np.attr("zeros")(py::make_tuple(2, 2), f32);
    py::object col = np.attr("zeros")(py::make_tuple(2, 4), f32);
    py::object ori = np.attr("zeros")(2, np.attr("bool_"));
    py::dict d;
    d["positions"] = pos;
    d["normals"] = nor;
    d["texcoords"] = tex;
    d["colors"] = col;
    d["orient"] = ori;
    GeometryCommon g(d);
    // The caller's arrays themselves, at their own addresses.
    CHECK(g.positions.is(pos) && g.normals.is(nor) && g.texcoords.is(tex) && g.colors.is(col) &&
          g.orient.is(ori));
    CHECK_EQ(reinterpret_cast<std::uintptr_t>(g.positions_data), dataOf(pos));
    CHECK_EQ(reinterpret_cast<std::uintptr_t>(g.normals_data), dataOf(nor));
    CHECK_EQ(reinterpret_cast<std::uintptr_t>(g.texcoords_data), dataOf(tex));
    CHECK_EQ(reinterpret_cast<std::uintptr_t>(g.colors_data), dataOf(col));
    CHECK_EQ(reinterpret_cast<std::uintptr_t>(g.orient_data), dataOf(ori));
    CHECK_EQ(g.vertex_count, 2u);
    std::uintptr_t m = dataOf(pos) | dataOf(nor) | dataOf(tex) | dataOf(col);
    CHECK_EQ(g.simd_aligned_16, (m & 15u) == 0);
    CHECK_EQ(g.simd_aligned_32, (m & 31u) == 0);

    // Writes go both ways.
    static_cast<float *>(g.positions_data)[4] = 7.5f;
    CHECK_EQ(pos.attr("__getitem__")(py::make_tuple(1, 1)).cast<float>(), 7.5f);
    pos.attr("__setitem__")(py::make_tuple(0, 2), 3.25f);
    CHECK_EQ(static_cast<float *>(g.positions_data)[2], 3.25f);
    static_cast<bool *>(g.orient_data)[1] = true;
    CHECK(ori.attr("__getitem__")(1).cast<bool>());
    CHECK_EQ(static_cast<float *>(g.normals_data)[5], 1.0f);

    // A copy shares the arrays and takes the same addresses.
    GeometryCommon c(g);
    CHECK(c.positions.is(pos) && c.orient.is(ori));
    CHECK(c.positions_data == g.positions_data && c.colors_data == g.colors_data &&
          c.orient_data == g.orient_data);
    CHECK(c.vertex_count == 2 && c.simd_aligned_16 == g.simd_aligned_16 &&
          c.simd_aligned_32 == g.simd_aligned_32);

    // A list is converted into a new array that only the object holds.
    py::list rows;
    rows.append(py::make_tuple(1.0, 2.0, 3.0));
    rows.append(py::make_tuple(4.0, 5.0, 6.0));
    d["positions"] = rows;
    GeometryCommon fromList(d);
    CHECK(!fromList.positions.is(rows) && !fromList.positions.is(pos));
    CHECK(fromList.positions.ref_count() == 1);
    CHECK_EQ(static_cast<float *>(fromList.positions_data)[5], 6.0f);
    CHECK(fromList.normals.is(nor));

    // A non-contiguous array is copied as well.
    py::object strided = np.attr("zeros")(py::make_tuple(2, 6), f32)[py::make_tuple(py::slice(0, 2, 1), py::slice(0, 6, 2))];
    d["positions"] = strided;
    GeometryCommon fromStrided(d);
    CHECK(!fromStrided.positions.is(strided));
    CHECK(reinterpret_cast<std::uintptr_t>(fromStrided.positions_data) != dataOf(strided));
}

// make_gmap grows the modeler's list geometrically, and a failed allocation
// (of the list's room or of the G-map) leaves the list as it was.
void checkMakeGmap() {
    std::unique_ptr<orvane3d::Modeler> m(orvane3d::newModeler("g", "tests"));
    long before = allocations;
    for (int i = 0; i < 1000; ++i)
        m->make_gmap();
    // One allocation per G-map, and a few for the list (8, 16, ..., 1024).
    CHECK(allocations - before >= 1000 && allocations - before <= 1000 + 8);
    while (m->sizeGMaps() < 1024)
        m->make_gmap();

    auto failingMakeGmap = [&] {
        long start = allocations;
        failIn = 1;
        bool threw = false;
        try {
            m->make_gmap();
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        failIn = 0;
        CHECK(threw);
        return allocations - start;
    };
    orvane3d::GMap *last = &m->gmap(1023);
    // The list is full: its growth fails first, before any G-map is made.
    CHECK_EQ(failingMakeGmap(), 1L);
    CHECK_EQ(m->sizeGMaps(), std::size_t(1024));
    CHECK(&m->gmap(1023) == last);
    CHECK_EQ(m->make_gmap().id(), 1024u);
    // The list has room: the G-map's own allocation fails.
    CHECK_EQ(failingMakeGmap(), 1L);
    CHECK_EQ(m->sizeGMaps(), std::size_t(1025));
    CHECK_EQ(m->make_gmap().id(), 1025u);
    CHECK_EQ(m->sizeGMaps(), std::size_t(1026));
}

} // namespace

// A class bound outside the module shares pybind11's metaclass with the
// module's classes, whose class attribute setter the module replaced: a
// static property of it is still set through its own setter, and replaced
// by another static property or deleted as any attribute.
struct Counter {
    static int value;
    static int other;
};
int Counter::value = 0;
int Counter::other = 7;

void checkStaticProperties() {
    py::module_ scope = py::module_::import("__main__");
    py::class_<Counter>(scope, "Counter")
        .def_readwrite_static("value", &Counter::value)
        .def_readwrite_static("other", &Counter::other);
    CHECK(py::eval("type(Counter) is type(__import__('orvanepy_bin').Orbit)").cast<bool>());
    py::exec("Counter.value = 5");
    CHECK_EQ(Counter::value, 5);
    CHECK_EQ(py::eval("Counter.value").cast<int>(), 5);
    py::exec("Counter.value = Counter.__dict__['other']");
    CHECK_EQ(py::eval("Counter.value").cast<int>(), 7);
    CHECK_EQ(Counter::value, 5);
    py::exec("del Counter.value; Counter.value = 9");
    CHECK_EQ(py::eval("Counter.__dict__['value']").cast<int>(), 9);
    CHECK_EQ(Counter::value, 5);
    CHECK_EQ(Counter::other, 7);
}

int main() {
    py::scoped_interpreter interp;
    return orvane_tests::run("kernel", [&] {
        py::module_ mod = py::module_::import("orvanepy_bin");
        std::unique_ptr<orvane3d::Modeler> m(orvane3d::newModeler("m", "tests"));
        checkDescriptors(*m, mod, std::make_index_sequence<16>{});
        checkDefaultRows(*m);
        checkCopiedModeler(*m);
        checkApplicationOps(*m);
        checkSlotSelection();
        checkGeometry();
        checkMakeGmap();
        checkStaticProperties();
    });
}
