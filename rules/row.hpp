// A match row of one rule application: its id, the row reached at each
// position of the first hook node's orbit, the left and right darts, and the
// values computed for each right node's dart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

    RowPattern(std::uint32_t rowid, std::size_t k, std::size_t nleft, std::size_t nright)
        : rowid_(rowid), opp_(k, NONE), left_(std::make_shared<DartList>(nleft, NONE)),
          right_(nright, NONE), computed_(nright, ComputedRow<typename Modeler::Row>::empty()) {}

    // A copy has lists of its own; the computed values stay shared.
    RowPattern(const RowPattern &o)
        : rowid_(o.rowid_), opp_(o.opp_), left_(std::make_shared<DartList>(*o.left_)),
          right_(o.right_), computed_(o.computed_) {}
    RowPattern(RowPattern &&) = default;
    RowPattern &operator=(const RowPattern &) = delete;
    RowPattern &operator=(RowPattern &&) = default;

    std::uint32_t rowid() const { return rowid_; }
    std::size_t leftsize() const { return left_->size(); }
    std::size_t rightsize() const { return right_.size(); }

    // Unchecked: the engine keeps every index within its list.
    std::uint32_t &opp(std::size_t p) { return opp_[p]; }
    std::uint32_t opp(std::size_t p) const { return opp_[p]; }
    std::uint32_t &leftdartID(std::size_t i) { return (*left_)[i]; }
    std::uint32_t leftdartID(std::size_t i) const { return (*left_)[i]; }
    std::uint32_t &rightdartID(std::size_t i) { return right_[i]; }
    std::uint32_t rightdartID(std::size_t i) const { return right_[i]; }
    std::uint32_t &getID(std::size_t i) {
        return i < left_->size() ? (*left_)[i] : right_[i - left_->size()];
    }
    Computed &computed(std::size_t i) { return computed_[i]; }

    std::size_t oppsize() const { return opp_.size(); }

    // The left darts, shared with the contexts of this row so that a
    // context kept past the application still reads them.
    std::shared_ptr<const DartList> sharedLeftDarts() const { return left_; }

private:
    std::uint32_t rowid_;
    DartList opp_;
    std::shared_ptr<DartList> left_;
    DartList right_;
    std::vector<Computed> computed_;
};

} // namespace orvane
