// The sixteen embedding kinds, one per subset of the dimensions {0,1,2,3}:
// the one table that the modeler's descriptor types, the Python classes
// and getters, and the expression classes are all made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "ebd.hpp"

namespace orvane {

constexpr std::size_t kEbdKindCount = 16;

// One embedding kind. `slot` is its bitmask (bit d for dimension d), which
// is also its place in a descriptor tuple and an embedding row.
struct EbdKind {
    std::uint32_t slot;
    const char *digits;          // the dimensions as "0,1" ("" for none)
    const char *descriptorClass; // Python class of its descriptor
    const char *getter;          // name of its fixed-slot getters
    const char *expressionClass; // Python class of its expressions
};

// In registration order: by number of dimensions, then by digits.
inline constexpr EbdKind kEbdKinds[kEbdKindCount] = {
    {0, "", "EbdDart", "ebd", "Expr3DEbdDart"},
    {1, "0", "Ebd0", "ebd0", "Expr3DEbd0"},
    {2, "1", "Ebd1", "ebd1", "Expr3DEbd1"},
    {4, "2", "Ebd2", "ebd2", "Expr3DEbd2"},
    {8, "3", "Ebd3", "ebd3", "Expr3DEbd3"},
    {3, "0,1", "Ebd01", "ebd01", "Expr3DEbd01"},
    {5, "0,2", "Ebd02", "ebd02", "Expr3DEbd02"},
    {9, "0,3", "Ebd03", "ebd03", "Expr3DEbd03"},
    {6, "1,2", "Ebd12", "ebd12", "Expr3DEbd12"},
    {10, "1,3", "Ebd13", "ebd13", "Expr3DEbd13"},
    {12, "2,3", "Ebd23", "ebd23", "Expr3DEbd23"},
    {7, "0,1,2", "Ebd012", "ebd012", "Expr3DEbd012"},
    {11, "0,1,3", "Ebd013", "ebd013", "Expr3DEbd013"},
    {13, "0,2,3", "Ebd023", "ebd023", "Expr3DEbd023"},
    {14, "1,2,3", "Ebd123", "ebd123", "Expr3DEbd123"},
    {15, "0,1,2,3", "Ebd0123", "ebd0123", "Expr3DEbd0123"},
};

namespace detail {
template <std::uint32_t Mask, int D, int... Dims>
struct SlotDimsImpl {
    using type = typename std::conditional_t<((Mask >> D) & 1u) != 0,
                                             SlotDimsImpl<Mask, D + 1, Dims..., D>,
                                             SlotDimsImpl<Mask, D + 1, Dims...>>::type;
};
template <std::uint32_t Mask, int... Dims>
struct SlotDimsImpl<Mask, 4, Dims...> {
    using type = std::integer_sequence<int, Dims...>;
};

template <class T, class Seq>
struct EbdOfDims;
template <class T, int... Dims>
struct EbdOfDims<T, std::integer_sequence<int, Dims...>> {
    using type = ebd<T, Dims...>;
};

template <template <class...> class Into, class T, class Slots>
struct AllEbdKindsImpl;
template <template <class...> class Into, class T, std::size_t... S>
struct AllEbdKindsImpl<Into, T, std::index_sequence<S...>> {
    using type = Into<typename EbdOfDims<T, typename SlotDimsImpl<S, 0>::type>::type...>;
};

template <class F, std::size_t... I>
void forEachEbdKindImpl(F &f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::uint32_t, kEbdKinds[I].slot>{}, kEbdKinds[I]), ...);
}
} // namespace detail

// The dimensions of slot S, ascending, as a compile-time list.
template <std::uint32_t S>
using SlotDims = typename detail::SlotDimsImpl<S, 0>::type;

// The descriptor type of slot S for values of type T.
template <class T, std::uint32_t S>
using EbdOfSlot = typename detail::EbdOfDims<T, SlotDims<S>>::type;

// Into<descriptor of slot 0, ..., descriptor of slot 15>.
template <template <class...> class Into, class T>
using AllEbdKinds =
    typename detail::AllEbdKindsImpl<Into, T, std::make_index_sequence<kEbdKindCount>>::type;

// Calls f(std::integral_constant<std::uint32_t, slot>, const EbdKind &) for
// every kind, in registration order.
template <class F>
void forEachEbdKind(F &&f) {
    detail::forEachEbdKindImpl(f, std::make_index_sequence<kEbdKindCount>{});
}

} // namespace orvane
