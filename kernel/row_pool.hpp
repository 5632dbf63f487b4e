// Embedding rows made on demand and shared by index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "chunked_table.hpp"
#include "common.hpp"

namespace orvane {

// The values a G-map gives up while it is being changed. Releasing a value
// may run arbitrary code (a dict's contents have finalizers) that calls back
// into the G-map, so they are collected here and released, in the order
// they were collected, once the G-map is consistent again.
template <class T>
class Graveyard {
public:
    Graveyard() = default;
    Graveyard(const Graveyard &) = delete;
    Graveyard &operator=(const Graveyard &) = delete;
    ~Graveyard() {
        // Each value is moved out before it dies, so a callback that reads
        // this list (none does) would see only live or empty values.
        for (T &v : items_)
            ValueRelease<T>::drop(v);
    }
    void add(T &&v) { items_.push_back(std::move(v)); }
    void reserve(std::size_t n) { items_.reserve(n); }

private:
    std::vector<T> items_;
};

// One embedding row: N slots, each empty until its value is first asked for.
// A row is named by the darts that use it (`users` counts them, and the rows
// that inherit from it). A row with a `parent` holds only the slots that were
// replaced for its one dart; every other slot is its parent's, so that the
// dart keeps sharing them with the parent's other darts. A parent's value
// in a slot that some of its users replaced is seen only by the others; the
// pool counts those replacements (`covers`, see RowPool::cover).
//
// Most rows hold one or two values (a dart's own row holds the slots written
// for it), so up to kInline values live in the row itself, in slot order;
// a row given more moves them to room for all N slots, indexed by slot.
// Making a value may thus move the row's other values: a reference to a
// value holds only until the next value of its row is made, which callers
// already allow for (making a value runs Python code).
template <class T, std::size_t N>
class LazyRow {
    static_assert(N <= 16, "a row holds at most sixteen slots");
    static constexpr std::size_t kInline = 2;

public:
    LazyRow(std::uint32_t users, std::uint32_t parent) : users(users), parent(parent) {}
    LazyRow(const LazyRow &o) : users(o.users), parent(o.parent), covers(o.covers) {
        if (o.spilled_)
            spill();
        for (std::size_t k = 0; k < N; ++k)
            if (o.has(k))
                place(k, T(*o.at(k)));
    }
    LazyRow &operator=(const LazyRow &) = delete;
    // Values go from the last slot to the first.
    ~LazyRow() {
        for (std::size_t k = N; k-- > 0;)
            if (has(k))
                at(k)->~T();
        if (spilled_)
            std::free(room_.all);
    }

    bool has(std::size_t k) const { return (made_ >> k) & 1u; }
    // The slots made, bit k for slot k.
    std::uint32_t made() const { return made_; }
    T *at(std::size_t k) { return std::launder(reinterpret_cast<T *>(cell(k))); }
    const T *at(std::size_t k) const { return std::launder(reinterpret_cast<const T *>(cell(k))); }

    T &set(std::size_t k, T &&v) {
        if (has(k)) {
            *at(k) = std::move(v);
            return *at(k);
        }
        if (!spilled_ && count() == kInline)
            spill();
        return place(k, std::move(v));
    }

    // Moves slot k's value out; the slot is no longer made.
    T take(std::size_t k) {
        T *p = at(k);
        T v(std::move(*p));
        p->~T();
        if (!spilled_) {
            // The values of the later slots move down one place.
            const std::size_t r = static_cast<std::size_t>(__builtin_popcount(made_ & ((1u << k) - 1u)));
            for (std::size_t j = r + 1, n = count(); j < n; ++j) {
                T *from = std::launder(reinterpret_cast<T *>(room_.inline_[j]));
                new (room_.inline_[j - 1]) T(std::move(*from));
                from->~T();
            }
        }
        made_ &= std::uint16_t(~(1u << k));
        return v;
    }

    // Moves every value out, last slot first.
    void takeInto(Graveyard<T> &out) {
        for (std::size_t k = N; k-- > 0;)
            if (has(k)) {
                out.add(std::move(*at(k)));
                at(k)->~T();
                made_ &= std::uint16_t(~(1u << k));
            }
    }

    std::uint32_t users;
    std::uint32_t parent;
    // For a row others inherit from: its replacement counts in the pool
    // (NONE: none made yet).
    std::uint32_t covers = NONE;

private:
    using Cell = unsigned char[sizeof(T)];

    std::size_t count() const { return static_cast<std::size_t>(__builtin_popcount(made_)); }
    // Slot k's place: by slot once spilled, else by rank among the slots made.
    void *cell(std::size_t k) const {
        if (spilled_)
            return room_.all + k * sizeof(T);
        const unsigned below = made_ & ((1u << k) - 1u);
        return const_cast<unsigned char *>(room_.inline_[__builtin_popcount(below)]);
    }

    // Slot k, not made, gets v; in the row itself there is room for it.
    T &place(std::size_t k, T &&v) {
        if (!spilled_) {
            // The values of the later slots move up one place.
            const std::size_t r = static_cast<std::size_t>(__builtin_popcount(made_ & ((1u << k) - 1u)));
            for (std::size_t j = count(); j > r; --j) {
                T *from = std::launder(reinterpret_cast<T *>(room_.inline_[j - 1]));
                new (room_.inline_[j]) T(std::move(*from));
                from->~T();
            }
        }
        T *p = new (cell(k)) T(std::move(v));
        made_ |= std::uint16_t(1u << k);
        return *p;
    }

    // Room for all N slots, the values made so far moved into it.
    void spill() {
        auto *all = static_cast<unsigned char *>(std::malloc(N * sizeof(T)));
        if (!all)
            throw std::bad_alloc();
        for (std::size_t k = 0, r = 0; k < N; ++k)
            if (has(k)) {
                T *from = std::launder(reinterpret_cast<T *>(room_.inline_[r++]));
                new (all + k * sizeof(T)) T(std::move(*from));
                from->~T();
            }
        room_.all = all;
        spilled_ = true;
    }

    std::uint16_t made_ = 0;
    bool spilled_ = false;
    union Cells {
        alignas(T) Cell inline_[kInline];
        unsigned char *all;
    } room_;
};

// The rows of one G-map, named by 32-bit indices that stay valid while the
// row lives. Freed indices are handed out again. A row lives at a place
// fixed by its index, in slabs of rows allocated as the indices grow: a new
// row costs no allocation of its own, and rows made together lie together.
// The slabs go when the last row does (a cleared G-map keeps none).
template <class T, std::size_t N>
class RowPool {
public:
    using Row = LazyRow<T, N>;

    RowPool() = default;
    RowPool(const RowPool &o) {
        rows_.reserve(o.rows_.size());
        for (std::size_t r = 0; r < o.rows_.size(); ++r) {
            reserveSlot(r);
            rows_.push_back(nullptr);
            if (o.rows_[r])
                rows_[r] = new (slot(r)) Row(*o.rows_[r]);
        }
        free_ = o.free_;
        free_.reserve(rows_.capacity());
        covers_ = o.covers_;
        freeCovers_ = o.freeCovers_;
    }
    RowPool &operator=(const RowPool &o) {
        RowPool copy(o);
        rows_.swap(copy.rows_);
        free_.swap(copy.free_);
        slabs_.swap(copy.slabs_);
        covers_.swap(copy.covers_);
        freeCovers_.swap(copy.freeCovers_);
        return *this;
    }
    ~RowPool() {
        for (Row *row : rows_)
            if (row)
                row->~Row();
    }

    Row &operator[](std::uint32_t r) { return *rows_[r]; }
    const Row &operator[](std::uint32_t r) const { return *rows_[r]; }

    // A new row with no value yet.
    std::uint32_t allocate(std::uint32_t users, std::uint32_t parent) {
        std::uint32_t r;
        if (!free_.empty()) {
            r = free_.back();
            free_.pop_back();
        } else {
            // Indices stay below NONE - 1 (see RowIndex).
            if (rows_.size() >= NONE - 1)
                throw std::bad_alloc();
            r = static_cast<std::uint32_t>(rows_.size());
            reserveSlot(r);
            rows_.push_back(nullptr);
            // release() must not fail for want of room to note a free index.
            if (free_.capacity() < rows_.size())
                free_.reserve(rows_.capacity());
        }
        rows_[r] = new (slot(r)) Row(users, parent);
        return r;
    }

    // A row of its own for one dart of `parent`'s users, inheriting every
    // slot it does not replace (see cover).
    std::uint32_t adopt(std::uint32_t parent) {
        if (rows_[parent]->covers == NONE) {
            std::uint32_t c;
            if (!freeCovers_.empty()) {
                c = freeCovers_.back();
                freeCovers_.pop_back();
                covers_[c] = Covers{};
            } else {
                c = static_cast<std::uint32_t>(covers_.size());
                covers_.emplace_back();
                // release() must not fail for want of room to note a
                // free index.
                if (freeCovers_.capacity() < covers_.size())
                    freeCovers_.reserve(covers_.capacity());
            }
            rows_[parent]->covers = c;
        }
        return allocate(1, parent);
    }

    // Row `own` (made by adopt) has just been given slot k of its own, in
    // place of its parent's. Tells whether no dart sees the parent's value
    // of slot k any more: the caller then takes it out of the parent.
    bool cover(std::uint32_t own, std::size_t k) {
        Row &parent = *rows_[rows_[own]->parent];
        std::uint32_t &n = covers_[parent.covers][k];
        ++n;
        return parent.has(k) && n == parent.users;
    }

    // The dart that names row r goes. The values no dart sees any more go
    // to `out` from the last slot to the first: the dart's own values and
    // those of its parent that it was the last to see, merged into one
    // order, as from one row of N slots. Rows no longer used go too.
    //
    // A row with a parent (one dart's own) has one user. A value of a row
    // that others inherit from is seen by its users less those that
    // replaced its slot; it goes when the last of them does.
    void release(std::uint32_t r, Graveyard<T> &out) {
        Row *own = nullptr;
        std::uint32_t g = r;
        if (rows_[r]->parent != NONE) {
            own = rows_[r];
            g = own->parent;
        }
        Row &group = *rows_[g];
        Covers *covers = group.covers != NONE ? &covers_[group.covers] : nullptr;
        const std::uint32_t mine = own ? own->made() : 0u;
        // The group's values this dart is the last to see. Without covers
        // every user sees every value: they go with the last user. (The
        // common case, a dart of a resize going, looks at no slot.)
        std::uint32_t last = 0;
        const std::uint32_t seen = group.made() & ~mine;
        if (covers) {
            for (std::uint32_t bits = seen; bits != 0; bits &= bits - 1) {
                const auto k = static_cast<std::size_t>(__builtin_ctz(bits));
                if (group.users - (*covers)[k] == 1)
                    last |= 1u << k;
            }
        } else if (group.users == 1) {
            last = seen;
        }
        for (std::uint32_t bits = mine | last; bits != 0;) {
            const auto k = static_cast<std::size_t>(31 - __builtin_clz(bits));
            bits &= ~(1u << k);
            out.add((mine >> k) & 1u ? own->take(k) : group.take(k));
        }
        if (own) {
            for (std::uint32_t bits = covers ? mine : 0u; bits != 0; bits &= bits - 1) {
                std::uint32_t &n = (*covers)[static_cast<std::size_t>(__builtin_ctz(bits))];
                if (n > 0)
                    --n;
            }
            drop(r);
        }
        if (--group.users == 0) {
            // Every value went with the last dart that saw it.
            group.takeInto(out);
            if (group.covers != NONE)
                freeCovers_.push_back(group.covers);
            drop(g);
        }
        if (free_.size() == rows_.size()) {
            rows_.clear();
            free_.clear();
            slabs_.clear();
            covers_.clear();
            freeCovers_.clear();
        }
    }

    std::size_t live() const { return rows_.size() - free_.size(); }

private:
    struct alignas(Row) Room {
        unsigned char bytes[sizeof(Row)];
    };
    struct SlabFree {
        void operator()(void *p) const { std::free(p); }
    };
    // Per slot, how many users of a row replaced it.
    using Covers = std::array<std::uint32_t, N>;

    // Row r, left without values, goes.
    void drop(std::uint32_t r) {
        rows_[r]->~Row();
        rows_[r] = nullptr;
        free_.push_back(r);
    }

    // The first slabs are small, for the many G-maps with few rows. Every
    // later one fills 2 MiB. (Asking the system for large pages there made
    // a large application slower: a large page fault may wait on the system
    // making room for one.)
    static constexpr std::size_t kSmallRows = 512;
    static constexpr std::size_t kSmallSlabs = 8;
    static constexpr std::size_t kFirstLarge = kSmallRows * kSmallSlabs;
    static constexpr std::size_t kLargeBytes = std::size_t(1) << 21;
    static constexpr std::size_t kLargeRows = kLargeBytes / sizeof(Room);

    static std::size_t slabOf(std::size_t r) {
        return r < kFirstLarge ? r / kSmallRows : kSmallSlabs + (r - kFirstLarge) / kLargeRows;
    }
    void *slot(std::size_t r) {
        Room *slab = static_cast<Room *>(slabs_[slabOf(r)].get());
        return slab + (r < kFirstLarge ? r % kSmallRows : (r - kFirstLarge) % kLargeRows);
    }
    // Room for the row of index r, which is at most the next index.
    void reserveSlot(std::size_t r) {
        const std::size_t s = slabOf(r);
        if (s < slabs_.size())
            return;
        slabs_.reserve(s + 1);
        void *p = std::malloc((s < kSmallSlabs ? kSmallRows : kLargeRows) * sizeof(Room));
        if (!p)
            throw std::bad_alloc();
        slabs_.emplace_back(p);
    }

    std::vector<Row *> rows_;
    std::vector<std::uint32_t> free_;
    std::vector<std::unique_ptr<void, SlabFree>> slabs_;
    std::vector<Covers> covers_;
    std::vector<std::uint32_t> freeCovers_;
};

// Per dart, the row it names in its G-map's pool (NONE: a row of the
// dart's own, not made yet). Darts added by one call name that call's row
// without an entry of their own: an entry of zero defers to the run of
// darts the dart was added with. Adding darts thus writes nothing here, and
// the pages of the entries are made only where a dart names a row of its
// own. An entry holds its row plus two (NONE then reads 1), so row indices
// stay below NONE - 1.
class RowIndex {
public:
    std::size_t size() const { return size_; }

    std::uint32_t get(std::uint32_t i) const {
        const std::uint32_t e = entries_[i];
        return e != 0 ? e - 2 : runRow(i);
    }
    void set(std::uint32_t i, std::uint32_t row) { entries_[i] = row + 2; }

    void reserve(std::size_t n) { entries_.reserve(n); }

    // Darts [size, size + m) are added, naming `row`.
    void append(std::size_t m, std::uint32_t row) {
        entries_.reserve(size_ + m);
        if (runs_.empty() || runs_.back().row != row)
            runs_.push_back(Run{static_cast<std::uint32_t>(size_), row});
        size_ += m;
        entries_.setSize(size_);
    }

    // Darts from n on are removed; the entries made for them are cleared.
    void truncate(std::size_t n) {
        for (std::size_t k = n; k < size_; ++k) {
            std::uint32_t &e = entries_[static_cast<std::uint32_t>(k)];
            if (e != 0)
                e = 0;
        }
        while (!runs_.empty() && runs_.back().first >= n)
            runs_.pop_back();
        size_ = n;
        entries_.setSize(n);
    }

private:
    struct Run {
        std::uint32_t first;
        std::uint32_t row;
    };

    // The row of the run dart i was added with: the last run starting at
    // or before i.
    std::uint32_t runRow(std::uint32_t i) const {
        std::size_t lo = 0, hi = runs_.size();
        while (hi - lo > 1) {
            std::size_t mid = (lo + hi) / 2;
            if (runs_[mid].first <= i)
                lo = mid;
            else
                hi = mid;
        }
        return runs_[lo].row;
    }

    ChunkedTable<std::uint32_t, 8, true> entries_;
    std::vector<Run> runs_;
    std::size_t size_ = 0;
};

} // namespace orvane
