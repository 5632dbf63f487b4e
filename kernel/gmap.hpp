// The G-map: a table of dart records indexed by dart id, with a parallel
// table of embedding rows.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common.hpp"
#include "ebd.hpp"
#include "modeler_ref.hpp"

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
        if (dim < 4)
            alphas[dim] = did;
    }

    // Marks the record deleted: id and links become none.
    void erase() {
        id = NONE;
        alphas[0] = alphas[1] = alphas[2] = alphas[3] = NONE;
    }

    void reset(std::uint32_t k, GMap *g) {
        id = k;
        alphas[0] = alphas[1] = alphas[2] = alphas[3] = k;
        gmap = g;
    }
};

// Record storage in chunks that never move: a reference to a record stays
// addressable for the life of the table, however the table grows or
// shrinks. Chunk k holds 256 * 2^k records.
template <class Rec>
class ChunkedTable {
public:
    static constexpr unsigned kFirstBits = 8;
    static constexpr unsigned kChunks = 25;

    ChunkedTable() = default;
    ChunkedTable(const ChunkedTable &o) { *this = o; }
    ChunkedTable &operator=(const ChunkedTable &o) {
        if (this == &o)
            return *this;
        reserve(o.size_);
        for (std::size_t i = 0; i < o.size_; ++i)
            (*this)[static_cast<std::uint32_t>(i)] = o[static_cast<std::uint32_t>(i)];
        size_ = o.size_;
        return *this;
    }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    Rec &operator[](std::uint32_t i) {
        std::uint64_t j = std::uint64_t(i) + (1u << kFirstBits);
        unsigned m = 63u - static_cast<unsigned>(__builtin_clzll(j));
        return chunks_[m - kFirstBits][j - (std::uint64_t(1) << m)];
    }
    const Rec &operator[](std::uint32_t i) const {
        return const_cast<ChunkedTable *>(this)->operator[](i);
    }

    // Makes room for n records; existing records never move.
    void reserve(std::size_t n) {
        while (capacity_ < n) {
            unsigned k = used_;
            std::size_t len = std::size_t(1) << (k + kFirstBits);
            chunks_[k].reset(new Rec[len]);
            ++used_;
            capacity_ += len;
        }
    }

    void setSize(std::size_t n) { size_ = n; }

private:
    std::array<std::unique_ptr<Rec[]>, kChunks> chunks_{};
    unsigned used_ = 0;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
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
    IGMap(IGMap &&o) : IGMap(static_cast<const IGMap &>(o)) {}

    const ModelerRef<Modeler> &modelerRef() const { return modeler_; }
    Modeler &modeler() const { return modeler_.get(); }
    std::uint32_t id() const { return id_; }
    std::uint32_t dartCount() const { return dartCount_; }
    std::size_t size() const { return darts_.size(); }

    bool exists(std::uint32_t i) const { return i < darts_.size() && darts_[i].id != NONE; }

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

    Row &row(std::uint32_t i) {
        check(i);
        return rows_[i];
    }
    const Row &row(std::uint32_t i) const {
        check(i);
        return rows_[i];
    }

    // The one linking rule: the old neighbours of both darts become free,
    // then a and b are linked. Everything is checked before the first write.
    void link(std::uint32_t dim, std::uint32_t a, std::uint32_t b) {
        if (dim > 3)
            return;
        Dart &da = dart(a);
        Dart &db = dart(b);
        std::uint32_t na = da.alphas[dim];
        std::uint32_t nb = db.alphas[dim];
        Dart &dna = dart(na);
        Dart &dnb = dart(nb);
        dna.alphas[dim] = na;
        dnb.alphas[dim] = nb;
        da.alphas[dim] = b;
        db.alphas[dim] = a;
    }

    // Makes a free along dim, after freeing its old neighbour.
    void unlink(std::uint32_t dim, std::uint32_t a) {
        if (dim > 3)
            return;
        Dart &da = dart(a);
        std::uint32_t n = da.alphas[dim];
        Dart &dn = dart(n);
        dn.alphas[dim] = n;
        da.alphas[dim] = a;
    }

    void reserve(std::uint64_t n) {
        checkCount(n);
        rows_.reserve(static_cast<std::size_t>(n));
        darts_.reserve(static_cast<std::size_t>(n));
    }

    // Exactly n records. Darts added by one call share one default row.
    void resize(std::uint64_t n) {
        checkCount(n);
        std::size_t s = darts_.size();
        if (n > s) {
            reserve(n);
            Row def = defaultEmbeddingRow(modeler_.get());
            while (rows_.size() < n)
                rows_.push_back(def);
            for (std::size_t k = s; k < n; ++k)
                darts_[static_cast<std::uint32_t>(k)].reset(static_cast<std::uint32_t>(k), this);
            darts_.setSize(n);
        } else if (n < s) {
            dropFrom(static_cast<std::size_t>(n));
        }
        dartCount_ = static_cast<std::uint32_t>(n);
    }

    // Appends n darts, each with a row of its own; returns the first new id.
    std::uint32_t make_darts(std::uint64_t n) {
        std::size_t c = darts_.size();
        if (n > kMaxDarts - c)
            checkCount(kMaxDarts + std::uint64_t(1));
        reserve(c + n);
        Modeler &m = modeler_.get();
        for (std::size_t k = c; k < c + n; ++k) {
            rows_.push_back(defaultEmbeddingRow(m));
            darts_[static_cast<std::uint32_t>(k)].reset(static_cast<std::uint32_t>(k), this);
            darts_.setSize(k + 1);
            dartCount_ = static_cast<std::uint32_t>(k + 1);
        }
        return static_cast<std::uint32_t>(c);
    }

    void clear() {
        dropFrom(0);
        dartCount_ = 0;
    }

private:
    static void checkCount(std::uint64_t n) {
        if (n > kMaxDarts)
            throw std::length_error("a G-map holds at most 4294967295 darts");
    }

    // Removes the records from index n on. Their storage stays in place and
    // reads as deleted, so a stale view of one stays harmless.
    void dropFrom(std::size_t n) {
        for (std::size_t k = n; k < darts_.size(); ++k)
            darts_[static_cast<std::uint32_t>(k)].erase();
        darts_.setSize(n);
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(n), rows_.end());
    }

    ModelerRef<Modeler> modeler_;
    std::uint32_t id_;
    std::uint32_t dartCount_;
    ChunkedTable<Dart> darts_;
    std::vector<Row> rows_;
};

} // namespace orvane
