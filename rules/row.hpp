// The record behind the Python class RowPattern3D: a match row's id, the
// row reached at each position of the first hook node's orbit, the left and
// right darts, and the values computed for each right node's dart. The rule
// application keeps its rows in a flat list of its own (see match.hpp) and
// hands none to Python, so this class serves only that registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../kernel/common.hpp"

namespace orvane {

// One optional value per embedding kind, slot k for kind k.
template <class Row>
struct ComputedRow;
template <class... Vs>
struct ComputedRow<otuple<Vs...>> {
    using type = otuple<std::optional<Vs>...>;
    static type empty() { return type((static_cast<void>(sizeof(Vs)), std::nullopt)...); }
};

template <class Modeler>
class RowPattern {
public:
    using DartList = std::vector<std::uint32_t>;
    using Computed = typename ComputedRow<typename Modeler::Row>::type;

    // The reached rows, the left darts and the right darts live in one list,
    // in this order.
    RowPattern(std::uint32_t rowid, std::size_t k, std::size_t nleft, std::size_t nright)
        : rowid_(rowid), k_(k), nleft_(nleft), ids_(k + nleft + nright, NONE) {}

    // A copy has lists of its own; the computed values stay shared.
    RowPattern(const RowPattern &o)
        : rowid_(o.rowid_), k_(o.k_), nleft_(o.nleft_), ids_(o.ids_), computed_(o.computed_) {}
    RowPattern(RowPattern &&) = default;
    RowPattern &operator=(const RowPattern &) = delete;
    RowPattern &operator=(RowPattern &&) = default;

    std::uint32_t rowid() const { return rowid_; }
    std::size_t leftsize() const { return nleft_; }
    std::size_t rightsize() const { return ids_.size() - k_ - nleft_; }

    // Unchecked: the caller keeps every index within its list (the Python
    // methods check theirs).
    std::uint32_t &opp(std::size_t p) { return ids_[p]; }
    std::uint32_t opp(std::size_t p) const { return ids_[p]; }
    std::uint32_t &leftdartID(std::size_t i) { return ids_[k_ + i]; }
    std::uint32_t leftdartID(std::size_t i) const { return ids_[k_ + i]; }
    std::uint32_t &rightdartID(std::size_t i) { return ids_[k_ + nleft_ + i]; }
    std::uint32_t rightdartID(std::size_t i) const { return ids_[k_ + nleft_ + i]; }
    // Left darts first, then right darts: one index runs through both.
    std::uint32_t &getID(std::size_t i) { return ids_[k_ + i]; }

    // Made on first use.
    Computed &computed(std::size_t i) {
        if (computed_.empty())
            computed_.assign(rightsize(), ComputedRow<typename Modeler::Row>::empty());
        return computed_[i];
    }

    std::size_t oppsize() const { return k_; }

private:
    std::uint32_t rowid_;
    std::size_t k_;
    std::size_t nleft_;
    DartList ids_;
    std::vector<Computed> computed_;
};

} // namespace orvane
