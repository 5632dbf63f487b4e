// Record storage whose records never move.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvane {

// Record storage in chunks that never move: a reference to a record stays
// addressable for the life of the table, however the table grows or
// shrinks. Chunk k holds 2^FirstBits * 2^k records (256 * 2^k by default;
// a table that usually stays small, a rule's node list, starts smaller),
// enough chunks for every 32-bit index.
template <class Rec, unsigned FirstBits = 8>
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

public:

private:
    std::array<std::unique_ptr<Rec[]>, kChunks> chunks_{};
    unsigned used_ = 0;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace orvane
