// Record storage whose records never move.
#pragma once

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

private:
    std::array<std::unique_ptr<Rec[]>, kChunks> chunks_{};
    unsigned used_ = 0;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace orvane
