// Dimension lists: Orbit (cells and orbit traversal) and Islet (connected
// component labelling).
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace orvane {

// An orbit value in a traversal stands for every live dart of the G-map.
constexpr std::int32_t WHOLE_GMAP = -42;

// Two bitmask rules over a dimension list (bit d for dimension d), apart on
// values outside 0 to 3: an orbit's id leaves them out (-42 included), while
// the embedding slot refuses the whole orbit, since no storage answers it.

// The orbit id: bits of the dimensions 0 to 3; other values set nothing.
inline std::uint32_t orbitId(const std::vector<std::int32_t> &dims) {
    std::uint32_t m = 0;
    for (std::int32_t d : dims)
        if (d >= 0 && d <= 3)
            m |= 1u << d;
    return m;
}

// The embedding slot an orbit selects; -1 (no slot) when a dimension lies
// outside 0 to 3.
inline int ebdSlotOf(const std::vector<std::int32_t> &dims) {
    int mask = 0;
    for (std::int32_t d : dims) {
        if (d < 0 || d > 3)
            return -1;
        mask |= 1 << d;
    }
    return mask;
}

namespace detail {
template <class Derived>
class DimList {
public:
    DimList() = default;
    explicit DimList(std::vector<std::int32_t> dims) : dims_(std::move(dims)) {}

    std::size_t size() const { return dims_.size(); }
    const std::vector<std::int32_t> &dims() const { return dims_; }
    std::int32_t operator[](std::size_t i) const { return dims_[i]; }

    bool contains(std::int32_t d) const {
        for (std::int32_t x : dims_)
            if (x == d)
                return true;
        return false;
    }

    bool operator==(const Derived &o) const { return dims_ == o.dims_; }
    bool operator!=(const Derived &o) const { return dims_ != o.dims_; }

    // "<", each dimension followed by one blank, ">".
    std::ostream &print(std::ostream &os) const {
        os << '<';
        for (std::int32_t d : dims_)
            os << d << ' ';
        return os << '>';
    }

protected:
    std::vector<std::int32_t> dims_;
};
} // namespace detail

class Orbit : public detail::DimList<Orbit> {
public:
    using DimList::DimList;
    Orbit(std::initializer_list<std::int32_t> dims) : DimList(std::vector<std::int32_t>(dims)) {}

    std::uint32_t oid() const { return orbitId(dims_); }

    bool wholeGMap() const { return contains(WHOLE_GMAP); }
};

class Islet : public detail::DimList<Islet> {
public:
    using DimList::DimList;
};

inline std::ostream &operator<<(std::ostream &os, const Orbit &o) { return o.print(os); }

} // namespace orvane
