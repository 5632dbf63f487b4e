// The G-map: a table of dart records indexed by dart id, with a parallel
// table of embedding rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common.hpp"
#include "chunked_table.hpp"
#include "ebd.hpp"
#include "weak_ref.hpp"

namespace orvane {

// The dart record. Only dimensions 0 to 3 are links; a lookup along any
// other dimension yields the record's own id.
template <class GMap>
struct IDart {
    std::uint32_t id;
    std::uint32_t alphas[4];
    GMap *gmap;

    std::uint32_t alpha(std::uint32_t dim) const { return dim < 4 ? alphas[dim] : id; }
    bool isFree(std::uint32_t dim) const { return alpha(dim) == id; }
    bool exists() const { return id != NONE; }

    // One-sided write of a link; dimensions above 3 change nothing.
    void setAlpha(std::uint32_t dim, std::uint32_t did) {
        if (dim < 4) {
            alphas[dim] = did;
            gmap->noteChange();
        }
    }

    // Marks the record deleted: id and links become none.
    void erase() {
        id = NONE;
        alphas[0] = alphas[1] = alphas[2] = alphas[3] = NONE;
        gmap->noteChange();
    }

    void reset(std::uint32_t k, GMap *g) {
        id = k;
        alphas[0] = alphas[1] = alphas[2] = alphas[3] = k;
        gmap = g;
    }
};

// The G-map of a modeler type. Owns its records and rows; names its modeler
// without owning it.
template <class Modeler>
class IGMap {
public:
    using Dart = IDart<IGMap>;
    using Row = typename Modeler::Row;
    static constexpr std::uint64_t kMaxDarts = NONE;

    IGMap(const ModelerRef<Modeler> &modeler, std::uint32_t id)
        : modeler_(modeler), id_(id), dartCount_(0) {}

    // A copy keeps the modeler and id, copies every record (whose gmap still
    // names the source) and shares every dict.
    IGMap(const IGMap &) = default;
    // A move copies and leaves the source as it was: the source may still be
    // named by its modeler's list, by handles and by views into its records,
    // and none of them may find it emptied.
    IGMap(IGMap &&o) : IGMap(static_cast<const IGMap &>(o)) {}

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

    // Unchecked record access.
    Dart &rec(std::uint32_t i) { return darts_[i]; }
    const Dart &rec(std::uint32_t i) const { return darts_[i]; }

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

    Row &row(std::uint32_t i) {
        check(i);
        return rows_[i];
    }
    const Row &row(std::uint32_t i) const {
        check(i);
        return rows_[i];
    }

    // The one linking rule: the old neighbours of both darts become free,
    // then a and b are linked. Everything is checked before the first write:
    // a and b must be live; their old neighbours need only lie in the table
    // (a neighbour deleted since keeps a one-sided link and is reset too).
    void link(std::uint32_t dim, std::uint32_t a, std::uint32_t b) {
        if (dim > 3)
            return;
        Dart &da = liveDart(a);
        Dart &db = liveDart(b);
        std::uint32_t na = da.alphas[dim];
        std::uint32_t nb = db.alphas[dim];
        Dart &dna = dart(na);
        Dart &dnb = dart(nb);
        dna.alphas[dim] = na;
        dnb.alphas[dim] = nb;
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
        rows_.reserve(static_cast<std::size_t>(n));
        darts_.reserve(static_cast<std::size_t>(n));
    }

    // Exactly n records. Darts added by one call share one default row.
    //
    // Building a row calls Python (the dict factories, and through them
    // possibly the garbage collector and any __del__), and releasing rows runs
    // arbitrary __del__ code that may call back into this G-map. So the row is
    // built before the table is looked at, and dropped rows are released only
    // once both tables are consistent again; nothing in between runs Python.
    void resize(std::uint64_t n) {
        checkCount(n);
        Row def = defaultEmbeddingRow(DescriptorCopy{modeler_.get().descriptors()});
        std::vector<Row> dropped;
        std::size_t s = darts_.size();
        if (n > s) {
            grow(static_cast<std::size_t>(n));
            while (rows_.size() < n)
                rows_.push_back(def);
            for (std::size_t k = s; k < n; ++k)
                darts_[static_cast<std::uint32_t>(k)].reset(static_cast<std::uint32_t>(k), this);
            darts_.setSize(n);
        } else if (n < s) {
            dropped = dropFrom(static_cast<std::size_t>(n));
        }
        dartCount_ = static_cast<std::uint32_t>(n);
        noteChange();
    }

    // Appends n darts, each with a row of its own; returns the first new id.
    // The rows are made first (see resize), then the darts are appended.
    std::uint32_t make_darts(std::uint64_t n) {
        if (n > kMaxDarts - darts_.size())
            checkCount(kMaxDarts + std::uint64_t(1));
        DescriptorCopy descs{modeler_.get().descriptors()};
        std::vector<Row> fresh;
        fresh.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t k = 0; k < n; ++k)
            fresh.push_back(defaultEmbeddingRow(descs));
        // The table may have changed while the rows were made.
        std::size_t c = darts_.size();
        if (n > kMaxDarts - c)
            checkCount(kMaxDarts + std::uint64_t(1));
        grow(c + static_cast<std::size_t>(n));
        for (Row &r : fresh)
            rows_.push_back(std::move(r));
        for (std::size_t k = c; k < c + n; ++k)
            darts_[static_cast<std::uint32_t>(k)].reset(static_cast<std::uint32_t>(k), this);
        darts_.setSize(c + n);
        dartCount_ = static_cast<std::uint32_t>(c + n);
        noteChange();
        return static_cast<std::uint32_t>(c);
    }

    // Appends n free darts whose rows are copies of one default row, so
    // they share its dicts (as the darts one resize adds do); returns the
    // first new id. The row is built before the table is read (see resize).
    // Nothing is built or changed when n is 0.
    std::uint32_t appendDarts(std::uint64_t n) {
        std::size_t c = darts_.size();
        if (n == 0)
            return static_cast<std::uint32_t>(c);
        if (n > kMaxDarts - c)
            checkCount(kMaxDarts + std::uint64_t(1));
        Row def = defaultEmbeddingRow(DescriptorCopy{modeler_.get().descriptors()});
        c = darts_.size();
        if (n > kMaxDarts - c)
            checkCount(kMaxDarts + std::uint64_t(1));
        grow(c + static_cast<std::size_t>(n));
        rows_.insert(rows_.end(), static_cast<std::size_t>(n), def);
        for (std::size_t k = c; k < c + n; ++k)
            darts_[static_cast<std::uint32_t>(k)].reset(static_cast<std::uint32_t>(k), this);
        darts_.setSize(c + n);
        dartCount_ = static_cast<std::uint32_t>(c + n);
        noteChange();
        return static_cast<std::uint32_t>(c);
    }

    // Swaps `value` with slot S of dart i's row. The caller keeps the old
    // value and releases it only once the G-map is consistent again:
    // releasing a value may run Python code that calls back into this G-map.
    template <std::size_t S, class V>
    void exchangeSlot(std::uint32_t i, V &value) {
        using std::swap;
        swap(get<S>(row(i)), value);
        noteChange();
    }

    void clear() {
        std::vector<Row> dropped = dropFrom(0);
        dartCount_ = 0;
        noteChange();
    }

private:
    // The modeler's descriptors, copied out of it to build default rows.
    // Building runs Python code (the dict factories, and through them the
    // collector and any __del__), which may destroy the modeler itself when
    // nothing but a garbage cycle still held it; the copy stays valid.
    struct DescriptorCopy {
        using Row = typename Modeler::Row;
        static constexpr std::size_t ebdCount = Modeler::ebdCount;
        typename Modeler::Descriptors descs;
        const typename Modeler::Descriptors &descriptors() const { return descs; }
    };

    // Room for n records before growing. Unlike reserve, the row table grows
    // geometrically, so that adding darts a few at a time stays linear.
    void grow(std::size_t n) {
        darts_.reserve(n);
        if (rows_.capacity() < n)
            rows_.reserve(std::max(n, 2 * rows_.capacity()));
    }

    static void checkCount(std::uint64_t n) {
        if (n > kMaxDarts)
            throw std::length_error("a G-map holds at most 4294967295 darts");
    }

    // Removes the records from index n on. Their storage stays in place and
    // reads as deleted, so a stale view of one stays harmless. The dropped
    // rows are handed back to the caller, which releases them (each row's
    // dicts from slot 15 down to slot 0) once the G-map is consistent.
    std::vector<Row> dropFrom(std::size_t n) {
        std::vector<Row> dropped;
        dropped.reserve(rows_.size() - n);
        for (std::size_t k = n; k < rows_.size(); ++k)
            dropped.push_back(std::move(rows_[k]));
        for (std::size_t k = n; k < darts_.size(); ++k)
            darts_[static_cast<std::uint32_t>(k)].erase();
        darts_.setSize(n);
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(n), rows_.end());
        return dropped;
    }

    ModelerRef<Modeler> modeler_;
    std::uint32_t id_;
    std::uint32_t dartCount_;
    std::uint64_t changes_ = 0;
    ChunkedTable<Dart> darts_;
    std::vector<Row> rows_;
};

} // namespace orvane
