// Record storage whose records never move.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace orvane {

// Record storage in chunks that never move: a reference to a record stays
// addressable for the life of the table, however the table grows or
// shrinks. Chunk k holds 2^FirstBits * 2^k records (256 * 2^k by default;
// a table that usually stays small, a rule's node list, starts smaller),
// enough chunks for every 32-bit index.
//
// With Zeroed, records are of a trivial type and every chunk starts as
// zero bytes, taken from calloc: the pages of a large chunk then come from
// the system as they are first written, and a record never written reads
// as zero without making its page.
template <class Rec, unsigned FirstBits = 8, bool Zeroed = false>
class ChunkedTable {
public:
    static constexpr unsigned kFirstBits = FirstBits;
    static constexpr unsigned kChunks = 33 - FirstBits;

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

    // Index i + 2^FirstBits has its top bit at m, chunk m - FirstBits;
    // bases_[m] is that chunk's address less the bytes of the 2^m records
    // before it, so that one load and one multiply-add find the record (in
    // integers: as a pointer it would point before the chunk).
    Rec &operator[](std::uint32_t i) {
        std::uint64_t j = std::uint64_t(i) + (1u << kFirstBits);
        unsigned m = 63u - static_cast<unsigned>(__builtin_clzll(j));
        return *reinterpret_cast<Rec *>(bases_[m] + static_cast<std::uintptr_t>(j) * sizeof(Rec));
    }
    const Rec &operator[](std::uint32_t i) const {
        return const_cast<ChunkedTable *>(this)->operator[](i);
    }

    // Makes room for n records; existing records never move.
    void reserve(std::size_t n) {
        while (capacity_ < n) {
            unsigned k = used_;
            std::size_t len = std::size_t(1) << (k + kFirstBits);
            chunks_[k] = makeChunk(len);
            bases_[k + kFirstBits] = reinterpret_cast<std::uintptr_t>(chunks_[k].get()) -
                                     static_cast<std::uintptr_t>(std::size_t(1) << (k + kFirstBits)) * sizeof(Rec);
            ++used_;
            capacity_ += len;
        }
    }

    void setSize(std::size_t n) { size_ = n; }

    // f(record, index) for the indices [begin, end) (within the capacity),
    // chunk by chunk.
    template <class F>
    void forEach(std::size_t begin, std::size_t end, F &&f) {
        forEachIn(*this, begin, end, f);
    }
    template <class F>
    void forEach(std::size_t begin, std::size_t end, F &&f) const {
        forEachIn(*this, begin, end, f);
    }

private:
    template <class Self, class F>
    static void forEachIn(Self &self, std::size_t begin, std::size_t end, F &f) {
        std::size_t i = begin;
        while (i < end) {
            std::uint64_t j = std::uint64_t(i) + (1u << kFirstBits);
            unsigned m = 63u - static_cast<unsigned>(__builtin_clzll(j));
            const std::size_t start = static_cast<std::size_t>((std::uint64_t(1) << m) - (1u << kFirstBits));
            const std::size_t stop = std::min(end, start + (std::size_t(1) << m));
            auto *chunk = &self.chunks_[m - kFirstBits][0];
            for (; i < stop; ++i)
                f(chunk[i - start], i);
        }
    }

    struct FreeChunk {
        void operator()(Rec *p) const { std::free(p); }
    };
    using Chunk = std::unique_ptr<Rec[], std::conditional_t<Zeroed, FreeChunk, std::default_delete<Rec[]>>>;

    static Chunk makeChunk(std::size_t len) {
        if constexpr (Zeroed) {
            static_assert(std::is_trivial<Rec>::value, "zeroed chunks hold trivial records");
            void *p = std::calloc(len, sizeof(Rec));
            if (!p)
                throw std::bad_alloc();
            return Chunk(static_cast<Rec *>(p));
        } else {
            return Chunk(new Rec[len]);
        }
    }

    std::array<Chunk, kChunks> chunks_{};
    std::uintptr_t bases_[kFirstBits + kChunks] = {};
    unsigned used_ = 0;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace orvane
