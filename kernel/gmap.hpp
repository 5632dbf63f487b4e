// The G-map: a table of dart records indexed by dart id, and per dart the
// embedding row it uses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "common.hpp"
#include "chunked_table.hpp"
#include "ebd.hpp"
#include "row_pool.hpp"
#include "weak_ref.hpp"

namespace orvane {

// The dart record. Only dimensions 0 to 3 are links; a lookup along any
// other dimension yields the record's own id. The record names its G-map by
// the G-map's place in a process-wide list rather than by a pointer: 24
// bytes instead of 32, which every walk over the links reads less of.
template <class GMap>
struct IDart {
    std::uint32_t id;
    std::uint32_t alphas[4];
    std::uint32_t gmapIndex;

    // The G-map in whose table the record was made.
    GMap *gmap() const { return GMap::byIndex(gmapIndex); }

    std::uint32_t alpha(std::uint32_t dim) const { return dim < 4 ? alphas[dim] : id; }
    bool isFree(std::uint32_t dim) const { return alpha(dim) == id; }
    bool exists() const { return id != NONE; }

    // One-sided write of a link; dimensions above 3 change nothing.
    void setAlpha(std::uint32_t dim, std::uint32_t did) {
        if (dim < 4) {
            alphas[dim] = did;
            gmap()->noteOneSided();
            gmap()->noteChange();
        }
    }

    // Marks the record deleted: id and links become none. The row stays;
    // links to the record from its neighbours stay too.
    void erase() {
        id = NONE;
        alphas[0] = alphas[1] = alphas[2] = alphas[3] = NONE;
        gmap()->noteOneSided();
        gmap()->noteChange();
    }

    void reset(std::uint32_t k, std::uint32_t g) {
        id = k;
        alphas[0] = alphas[1] = alphas[2] = alphas[3] = k;
        gmapIndex = g;
    }
};

namespace detail {
template <class Row>
struct RowValue;
template <class T, class... Ts>
struct RowValue<otuple<T, Ts...>> {
    static_assert((std::is_same_v<T, Ts> && ...), "every slot of a row holds the same value type");
    using type = T;
};
} // namespace detail

// A slot may hold a value in a deferred form: what is needed to make the
// value, made on the first read of the slot. `settle(v)` puts the made value
// in v's place when it was made already (running no code) and tells whether
// it did; `make(v)` makes it, which may run code that changes the G-map.
// Values of most types are never deferred.
template <class V>
struct DeferredValue {
    static bool deferred(const V &) { return false; }
    static bool settle(V &) { return false; }
    static void make(const V &) {}
};

// The G-map of a modeler type. Owns its records and rows; names its modeler
// without owning it.
//
// Rows are made on demand. The darts added by one resize (or one rule
// application) name one shared row; a dart from make_darts has a row of its
// own, made when one of its slots is first asked for; a slot's value is made
// by its descriptor when it is first asked for. Since every descriptor's
// factory hands out a new empty value, when a value is made cannot be seen:
// each slot reads as if the row had been filled when the dart was added.
// A slot may also hold a value in a deferred form (DeferredValue), which
// its first read makes into the value; this cannot be seen either.
template <class Modeler>
class IGMap {
public:
    using Dart = IDart<IGMap>;
    using Row = typename Modeler::Row;
    using Value = typename detail::RowValue<Row>::type;
    using Descriptors = typename Modeler::Descriptors;
    static constexpr std::size_t kSlots = Row::size;
    static constexpr std::uint64_t kMaxDarts = NONE;
    // How far past a linked record link() asks for the records to come.
    static constexpr std::size_t kLinkPrefetchBytes = 32 * sizeof(Dart);

    IGMap(const ModelerRef<Modeler> &modeler, std::uint32_t id)
        : modeler_(modeler), descs_(modeler.get().sharedDescriptors()), id_(id), dartCount_(0),
          index_(enlist(this)) {}

    // A copy keeps the modeler and id, copies every record (whose gmap still
    // names the source) and shares every value. The source's values are made
    // first, so that a value made later in one G-map is not missing from the
    // other.
    IGMap(const IGMap &o) : IGMap(o.modeler_, o.descs_, o.id_) {
        IGMap &src = const_cast<IGMap &>(o);
        src.makeAllValues();
        dartCount_ = src.dartCount_;
        changes_ = src.changes_;
        // The copied records still name the source, which their one-sided
        // writes would tell instead of this copy.
        oneSided_ = true;
        darts_ = src.darts_;
        rows_ = src.rows_;
        pool_ = src.pool_;
    }
    // A move copies and leaves the source as it was: the source may still be
    // named by its modeler's list, by handles and by views into its records,
    // and none of them may find it emptied.
    IGMap(IGMap &&o) : IGMap(static_cast<const IGMap &>(o)) {}

    ~IGMap() { registry()[index_] = nullptr; }

    // The G-map at place k of the process-wide list (null once destroyed).
    static IGMap *byIndex(std::uint32_t k) { return registry()[k]; }
    std::uint32_t index() const { return index_; }

    const ModelerRef<Modeler> &modelerRef() const { return modeler_; }
    Modeler &modeler() const { return modeler_.get(); }
    std::uint32_t id() const { return id_; }
    std::uint32_t dartCount() const { return dartCount_; }
    std::size_t size() const { return darts_.size(); }

    bool exists(std::uint32_t i) const { return i < darts_.size() && darts_[i].id != NONE; }

    // Counts the changes made to the records and rows (darts added, removed
    // or deleted, links written, slots replaced). A caller that lets Python
    // code run between two steps compares it to tell whether the G-map
    // changed meanwhile; only equality means anything.
    std::uint64_t changeCount() const { return changes_; }
    void noteChange() { ++changes_; }

    // Counts the times records were removed from the table (a shrinking
    // resize, or clearing a nonempty table); only equality means anything.
    std::uint64_t removalCount() const { return removals_; }

    // Whether some link may lack its reverse: a link was written one-sided,
    // a record was deleted (its neighbours still name it) or records were
    // removed from a nonempty table's end (darts added again at those ids
    // are free, whoever still names them). Until then every link x -> y has
    // y -> x, which the linking rule keeps. Once set it stays set until the
    // table is emptied.
    bool mayHaveOneSidedLinks() const { return oneSided_; }
    void noteOneSided() { oneSided_ = true; }

    // Unchecked record access.
    Dart &rec(std::uint32_t i) { return darts_[i]; }
    const Dart &rec(std::uint32_t i) const { return darts_[i]; }

    // f(record, id) for the records [begin, end) of the table, in order.
    template <class F>
    void forEachRecord(std::size_t begin, std::size_t end, F &&f) const {
        darts_.forEach(begin, end, f);
    }

    // Checked record access: an id past the table is an unexistent dart.
    Dart &dart(std::uint32_t i) {
        check(i);
        return darts_[i];
    }
    const Dart &dart(std::uint32_t i) const {
        check(i);
        return darts_[i];
    }
    void check(std::uint32_t i) const {
        if (i >= darts_.size())
            throw OrvaneUnexistentDartException();
    }

    // Access to a record whose links are about to be read or written on its
    // own behalf: it must lie in the table and be live. A deleted record's
    // links mean nothing, even if a one-sided write gave them a value.
    Dart &liveDart(std::uint32_t i) {
        Dart &d = dart(i);
        if (d.id == NONE)
            throw OrvaneUnexistentDartException();
        return d;
    }

    // The id held by the record that dart i's link along dim names. Dart i
    // must be live (a deleted record has no links to follow); the record it
    // names need only lie in the table, so a walk may end on a deleted one.
    std::uint32_t neighbourId(std::uint32_t i, std::uint32_t dim) {
        return dart(liveDart(i).alpha(dim)).id;
    }

    // The value in slot k of dart i's row, made now if it was not yet. The
    // reference is valid until Python code next runs.
    Value &slotAt(std::uint32_t i, std::size_t k) {
        check(i);
        for (;;) {
            if (Value *v = findSlot(i, k)) {
                if (!DeferredValue<Value>::deferred(*v) || DeferredValue<Value>::settle(*v))
                    return *v;
                // Making it runs Python code, which may change this G-map:
                // the slot is looked up again.
                DeferredValue<Value>::make(*v);
                check(i);
                continue;
            }
            // Making the value runs Python code (the factory, and through
            // it the collector and any finalizer), which may change this
            // G-map: the table is looked at again afterwards.
            Value fresh = makeValue(k);
            check(i);
            if (!findSlot(i, k))
                return installSlot(i, k, std::move(fresh));
        }
    }
    template <std::size_t K>
    Value &slot(std::uint32_t i) {
        static_assert(K < kSlots, "slot out of range");
        return slotAt(i, K);
    }

    // A copy of dart i's whole row (every slot made).
    Row row(std::uint32_t i) {
        std::vector<Value> values;
        values.reserve(kSlots);
        for (std::size_t k = 0; k < kSlots; ++k)
            values.push_back(slotAt(i, k));
        return rowOf(values, std::make_index_sequence<kSlots>{});
    }

    // The one linking rule: the old neighbours of both darts become free,
    // then a and b are linked. Everything is checked before the first write:
    // a and b must be live; their old neighbours need only lie in the table
    // (a neighbour deleted since keeps a one-sided link and is reset too).
    //
    // Every failed check raises the same exception, so they are ordered and
    // merged for speed: a builder sews millions of links in a row, and the
    // fewer instructions and branches one takes the more of the far
    // records' reads overlap (two compares joined into one branch measured
    // markedly faster than two branches).
    void link(std::uint32_t dim, std::uint32_t a, std::uint32_t b) {
        if (dim > 3)
            return;
        const std::size_t n = darts_.size();
        if (std::max(a, b) >= n)
            throw OrvaneUnexistentDartException();
        Dart &da = darts_[a];
        Dart &db = darts_[b];
#if defined(__GNUC__)
        // Builders mostly sew in ascending order, and the far ends of their
        // links then advance as a few streams; a read well ahead on b's
        // stream has its records on the way before they are asked for. A
        // hint only: it never faults, also past the table's end (an
        // address, not a pointer past the records).
        __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(&db) + kLinkPrefetchBytes), 1);
#endif
        if ((da.id == NONE) | (db.id == NONE))
            throw OrvaneUnexistentDartException();
        const std::uint32_t na = da.alphas[dim];
        const std::uint32_t nb = db.alphas[dim];
        // A free dart is its own old neighbour: no second lookup.
        if ((na != a) | (nb != b)) {
            if (std::max(na, nb) >= n)
                throw OrvaneUnexistentDartException();
            (na == a ? da : darts_[na]).alphas[dim] = na;
            (nb == b ? db : darts_[nb]).alphas[dim] = nb;
        }
        da.alphas[dim] = b;
        db.alphas[dim] = a;
        noteChange();
    }

    // Makes a free along dim, after freeing its old neighbour.
    void unlink(std::uint32_t dim, std::uint32_t a) {
        if (dim > 3)
            return;
        Dart &da = liveDart(a);
        std::uint32_t n = da.alphas[dim];
        Dart &dn = dart(n);
        dn.alphas[dim] = n;
        da.alphas[dim] = a;
        noteChange();
    }

    void reserve(std::uint64_t n) {
        checkCount(n);
        darts_.reserve(static_cast<std::size_t>(n));
        rows_.reserve(static_cast<std::size_t>(n));
    }

    // Exactly n records. Darts added by one call share one row.
    //
    // Releasing rows runs arbitrary __del__ code that may call back into this
    // G-map, so dropped values are released only once the table is
    // consistent again. Nothing else here runs Python.
    void resize(std::uint64_t n) {
        checkCount(n);
        modeler_.get();
        Graveyard<Value> dropped;
        std::size_t s = darts_.size();
        if (n > s) {
            appendShared(static_cast<std::size_t>(n - s));
        } else if (n < s) {
            dropFrom(static_cast<std::size_t>(n), dropped);
        }
        dartCount_ = static_cast<std::uint32_t>(n);
        noteChange();
    }

    // Appends n darts, each with a row of its own; returns the first new id.
    std::uint32_t make_darts(std::uint64_t n) {
        std::size_t c = darts_.size();
        if (n > kMaxDarts - c)
            checkCount(kMaxDarts + std::uint64_t(1));
        modeler_.get();
        appendRecords(static_cast<std::size_t>(n), NONE);
        dartCount_ = static_cast<std::uint32_t>(c + n);
        noteChange();
        return static_cast<std::uint32_t>(c);
    }

    // Appends n free darts that share one row (as the darts one resize adds
    // do); returns the first new id. Nothing is changed when n is 0.
    std::uint32_t appendDarts(std::uint64_t n) {
        std::size_t c = darts_.size();
        if (n == 0)
            return static_cast<std::uint32_t>(c);
        if (n > kMaxDarts - c)
            checkCount(kMaxDarts + std::uint64_t(1));
        modeler_.get();
        appendShared(static_cast<std::size_t>(n));
        dartCount_ = static_cast<std::uint32_t>(c + n);
        noteChange();
        return static_cast<std::uint32_t>(c);
    }

    // Swaps `value` with slot S of dart i's row; dart i alone sees the new
    // value (its other slots stay shared as they were). The caller keeps the
    // old value and releases it only once the G-map is consistent again:
    // releasing a value may run Python code that calls back into this G-map.
    // An old value shared with other darts is handed back as a copy, which
    // they keep seeing; one no other dart sees any more leaves the G-map.
    // A slot whose value was never made hands back an empty (null) value.
    // Runs no Python code.
    template <std::size_t S, class V>
    void exchangeSlot(std::uint32_t i, V &value) {
        static_assert(S < kSlots, "slot out of range");
        check(i);
        std::uint32_t r = rows_.get(i);
        if (r == NONE) {
            r = pool_.allocate(1, NONE);
            rows_.set(i, r);
        } else if (pool_[r].users > 1) {
            // Shared: the dart gets a row of its own that inherits the rest.
            std::uint32_t own = pool_.adopt(r);
            rows_.set(i, own);
            r = own;
        }
        auto &row = pool_[r];
        if (row.has(S)) {
            using std::swap;
            swap(*row.at(S), value);
        } else {
            Value incoming(std::move(value));
            row.set(S, std::move(incoming));
            // The dart gives up its share of the inherited value, which
            // goes if it was the last to see it.
            if (row.parent != NONE) {
                auto &parent = pool_[row.parent];
                if (pool_.cover(r, S))
                    value = parent.take(S);
                else if (parent.has(S))
                    value = *parent.at(S);
            }
        }
        noteChange();
    }

    void clear() {
        Graveyard<Value> dropped;
        dropFrom(0, dropped);
        dartCount_ = 0;
        noteChange();
    }

    // Refuses a table of n records, more than a G-map holds.
    static void checkCount(std::uint64_t n) {
        if (n > kMaxDarts)
            throw std::length_error("a G-map holds at most 4294967295 darts");
    }

    // Rows in use (for memory figures and tests).
    std::size_t rowsInUse() const { return pool_.live(); }

private:
    using Pool = RowPool<Value, kSlots>;

    IGMap(const ModelerRef<Modeler> &modeler, const std::shared_ptr<const Descriptors> &descs,
          std::uint32_t id)
        : modeler_(modeler), descs_(descs), id_(id), dartCount_(0), index_(enlist(this)) {}

    // Every G-map of this type, in creation order; a destroyed one leaves
    // its place empty, so that the places of the others stay valid.
    static std::vector<IGMap *> &registry() {
        // Room for a few thousand G-maps from the start, so that making one
        // seldom allocates more than the G-map itself.
        static std::vector<IGMap *> all = [] {
            std::vector<IGMap *> v;
            v.reserve(4096);
            return v;
        }();
        return all;
    }
    static std::uint32_t enlist(IGMap *g) {
        std::vector<IGMap *> &all = registry();
        if (all.size() >= NONE)
            throw std::length_error("too many G-maps");
        all.push_back(g);
        return static_cast<std::uint32_t>(all.size() - 1);
    }

    template <std::size_t... K>
    static Row rowOf(std::vector<Value> &values, std::index_sequence<K...>) {
        return Row(values[K]...);
    }

    // A new default value for slot k, from the descriptor of kind k.
    Value makeValue(std::size_t k) const {
        return makeValueFrom(*descs_, k, std::make_index_sequence<kSlots>{});
    }
    template <std::size_t... K>
    static Value makeValueFrom(const Descriptors &d, std::size_t k, std::index_sequence<K...>) {
        using Make = Value (*)(const Descriptors &);
        static constexpr Make makers[] = {[](const Descriptors &ds) -> Value { return get<K>(ds).defValue(); }...};
        return makers[k](d);
    }

    // The value of slot k for dart i if it was made, else null. Runs no
    // Python code.
    Value *findSlot(std::uint32_t i, std::size_t k) {
        std::uint32_t r = rows_.get(i);
        if (r == NONE)
            return nullptr;
        auto *row = &pool_[r];
        if (!row->has(k)) {
            if (row->parent == NONE)
                return nullptr;
            row = &pool_[row->parent];
            if (!row->has(k))
                return nullptr;
        }
        return row->at(k);
    }

    // Puts v into slot k for dart i (whose slot k has no value yet); the
    // value lands in the row that holds the slot, shared or own.
    Value &installSlot(std::uint32_t i, std::size_t k, Value &&v) {
        std::uint32_t r = rows_.get(i);
        if (r == NONE) {
            r = pool_.allocate(1, NONE);
            rows_.set(i, r);
        }
        auto *row = &pool_[r];
        if (!row->has(k) && row->parent != NONE)
            row = &pool_[row->parent];
        return row->set(k, std::move(v));
    }

    // Makes every value of every dart (for a copy).
    void makeAllValues() {
        for (std::size_t i = 0; i < darts_.size(); ++i)
            for (std::size_t k = 0; k < kSlots; ++k)
                if (i < darts_.size())
                    slotAt(static_cast<std::uint32_t>(i), k);
    }

    // Appends m free darts naming one new shared row. Runs no Python code.
    void appendShared(std::size_t m) {
        std::size_t c = darts_.size();
        darts_.reserve(c + m);
        rows_.reserve(c + m);
        appendRecords(m, pool_.allocate(static_cast<std::uint32_t>(m), NONE));
    }

    // Appends m free darts naming row r. Room must be reserved.
    void appendRecords(std::size_t m, std::uint32_t r) {
        std::size_t c = darts_.size();
        darts_.reserve(c + m);
        rows_.reserve(c + m);
        darts_.forEach(c, c + m, [&](Dart &d, std::size_t k) { d.reset(static_cast<std::uint32_t>(k), index_); });
        rows_.append(m, r);
        darts_.setSize(c + m);
    }


    // Removes the records from index n on. Their storage stays in place and
    // reads as deleted, so a stale view of one stays harmless. The values of
    // rows no longer used go to `dropped` (each row's from its last slot to
    // its first), which the caller releases once the G-map is consistent.
    void dropFrom(std::size_t n, Graveyard<Value> &dropped) {
        if (n < darts_.size())
            ++removals_;
        for (std::size_t k = n; k < darts_.size(); ++k) {
            std::uint32_t row = rows_.get(static_cast<std::uint32_t>(k));
            if (row != NONE)
                pool_.release(row, dropped);
            darts_[static_cast<std::uint32_t>(k)].erase();
        }
        darts_.setSize(n);
        rows_.truncate(n);
        oneSided_ = n > 0;
    }

    ModelerRef<Modeler> modeler_;
    // The modeler's descriptors, held here too: values are made on demand,
    // also after the modeler is gone.
    std::shared_ptr<const Descriptors> descs_;
    std::uint32_t id_;
    std::uint32_t dartCount_;
    std::uint64_t changes_ = 0;
    std::uint64_t removals_ = 0;
    bool oneSided_ = false;
    std::uint32_t index_;
    ChunkedTable<Dart> darts_;
    // Per dart, its row in the pool. Apart from the records, which the
    // walks read.
    RowIndex rows_;
    Pool pool_;
};

} // namespace orvane
