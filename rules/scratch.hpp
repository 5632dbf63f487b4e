// The working storage of a rule application: the match rows' id list, the
// visited set, the table of first-hook darts and the stack of rows still
// to take up. A large application's lists are kept for the next one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "../kernel/common.hpp"

namespace orvane {
namespace detail {

// A growing list of ids. A large list lives in pages of its own, and
// realloc grows it by moving those pages rather than copying the ids, so
// that the match rows of a large application are written once.
class IdBuffer {
public:
    IdBuffer() = default;
    IdBuffer(const IdBuffer &) = delete;
    IdBuffer &operator=(const IdBuffer &) = delete;
    ~IdBuffer() { std::free(data_); }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t capacityBytes() const { return capacity_ * sizeof(std::uint32_t); }
    void clear() { size_ = 0; }
    std::uint32_t &operator[](std::size_t i) { return data_[i]; }
    std::uint32_t operator[](std::size_t i) const { return data_[i]; }
    const std::uint32_t *data() const { return data_; }
    std::uint32_t *data() { return data_; }

    // Room for n ids in all.
    void reserve(std::size_t n) {
        if (n > capacity_)
            grow(n);
    }

    // Appends n ids left unwritten.
    void extend(std::size_t n) {
        if (size_ + n > capacity_)
            grow(size_ + n);
        size_ += n;
    }

    // Appends n ids, each `value`.
    void append(std::size_t n, std::uint32_t value) {
        if (size_ + n > capacity_)
            grow(size_ + n);
        std::fill_n(data_ + size_, n, value);
        size_ += n;
    }

private:
    void grow(std::size_t need) {
        std::size_t c = std::max<std::size_t>({need, 2 * capacity_, 64});
        void *p = std::realloc(data_, c * sizeof(std::uint32_t));
        if (!p)
            throw std::bad_alloc();
        data_ = static_cast<std::uint32_t *>(p);
        capacity_ = c;
    }

    std::uint32_t *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The row of each first-hook dart. While the rows are few, an
// open-addressing table that grows with them (darts are unique keys, never
// none), so that a small application on a large G-map pays for its rows
// only; once the rows are many, a table indexed by dart id, whose cost the
// rows then outweigh.
class FirstHookRows {
public:
    // `direct` is the room for the table by dart id; its content is ignored.
    FirstHookRows(std::size_t darts, std::vector<std::uint32_t> &direct) : darts_(darts), direct_(direct) {
        direct_.clear();
    }

    void put(std::uint32_t dart, std::uint32_t row) {
        ++count_;
        if (!direct_.empty()) {
            direct_[dart] = row;
            return;
        }
        if (count_ > darts_ / 32) {
            direct_.assign(darts_, NONE);
            for (const Slot &s : slots_)
                if (s.dart != NONE)
                    direct_[s.dart] = s.row;
            std::vector<Slot>().swap(slots_);
            direct_[dart] = row;
            return;
        }
        if (2 * count_ > slots_.size())
            grow();
        place(dart, row);
    }

    std::uint32_t find(std::uint32_t dart) const {
        if (!direct_.empty())
            return direct_[dart];
        if (slots_.empty())
            return NONE;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(dart) & mask;; i = (i + 1) & mask) {
            if (slots_[i].dart == dart)
                return slots_[i].row;
            if (slots_[i].dart == NONE)
                return NONE;
        }
    }

private:
    struct Slot {
        std::uint32_t dart;
        std::uint32_t row;
    };

    static std::size_t hash(std::uint32_t d) {
        return static_cast<std::size_t>((std::uint64_t(d) * 0x9E3779B97F4A7C15ull) >> 32);
    }

    void place(std::uint32_t dart, std::uint32_t row) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash(dart) & mask;
        while (slots_[i].dart != NONE)
            i = (i + 1) & mask;
        slots_[i] = Slot{dart, row};
    }

    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()), Slot{NONE, NONE});
        old.swap(slots_);
        for (const Slot &s : old)
            if (s.dart != NONE)
                place(s.dart, s.row);
    }

    std::size_t darts_;
    std::size_t count_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> &direct_;
};

// A row opened by the matching and not yet taken up: its number, its
// first-hook dart, and the row and position it was reached from (none for
// the first row).
struct OpenRow {
    std::uint32_t row, dart, from, at;
};

// The working lists of one application. Lists a large application has
// grown are kept, per thread, for the next one: their pages are then
// already in place, where new ones would cost a page fault per 4 KiB on
// first write. An application run from inside another's expression takes
// lists of its own. Only lists up to kKeep bytes in all are kept.
struct Scratch {
    IdBuffer ids;
    std::vector<std::uint32_t> direct;
    std::vector<std::uint64_t> visited;
    std::vector<OpenRow> open;
    // Per row, whether its first-hook dart was free along the dimension the
    // matching was asked to watch (see freeArcDim), as many as the rows
    // `ids` has room for.
    std::vector<std::uint8_t> freeFlags;

    std::size_t bytes() const {
        return ids.capacityBytes() + direct.capacity() * sizeof(std::uint32_t) +
               visited.capacity() * sizeof(std::uint64_t) + freeFlags.capacity() +
               open.capacity() * sizeof(OpenRow);
    }

    static constexpr std::size_t kKeep = std::size_t(16) << 20;

    // One application's use of a Scratch: taken from the thread's spare
    // one, or new, and given back (if small enough) when the lease ends.
    // Whatever points into the lists holds while the lease lives.
    class Lease {
    public:
        Lease() {
            auto &pool = spare();
            if (pool.empty()) {
                s_.reset(new Scratch);
            } else {
                s_ = std::move(pool.back());
                pool.pop_back();
            }
            s_->ids.clear();
        }
        Lease(Lease &&) noexcept = default;
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Lease &operator=(Lease &&) = delete;
        ~Lease() {
            auto &pool = spare();
            if (s_ && pool.empty() && s_->bytes() <= kKeep)
                pool.push_back(std::move(s_));
        }
        Scratch &operator*() const { return *s_; }
        Scratch *operator->() const { return s_.get(); }

    private:
        std::unique_ptr<Scratch> s_;
    };

private:
    static std::vector<std::unique_ptr<Scratch>> &spare() {
        static thread_local std::vector<std::unique_ptr<Scratch>> pool;
        return pool;
    }
};

} // namespace detail
} // namespace orvane
