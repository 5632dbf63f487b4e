// A table of dart ids in rows and columns, every cell none until written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "../kernel/common.hpp"

namespace orvane {

class RuleResult {
public:
    // rows x cols cells, stored row by row. A product past 64 bits is
    // refused as too large rather than wrapped round to a smaller table.
    RuleResult(std::uint64_t rows, std::uint64_t cols)
        : cells_(cellCount(rows, cols), NONE), rows_(rows), cols_(cols) {}

    std::uint64_t sizeRow() const { return rows_; }
    std::uint64_t sizeCol() const { return cols_; }

    std::uint32_t operator()(std::uint64_t row, std::uint64_t col) const {
        if (row >= rows_ || col >= cols_)
            throw std::out_of_range("Index out of range");
        return cells_[static_cast<std::size_t>(row * cols_ + col)];
    }

private:
    static std::size_t cellCount(std::uint64_t rows, std::uint64_t cols) {
        if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols)
            throw std::length_error("cannot create std::vector larger than max_size()");
        return static_cast<std::size_t>(rows * cols);
    }

    std::vector<std::uint32_t> cells_;
    std::uint64_t rows_;
    std::uint64_t cols_;
};

} // namespace orvane
