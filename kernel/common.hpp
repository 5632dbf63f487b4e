// Shared basics of the orvane library: the none value, the exception
// classes and the fixed-size tuple used for every 16-slot table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace orvane {

// A 32-bit field with all bits set means "none": a deleted dart's id, an
// absent arc, a missing hook.
constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// A position in one of the engine's lists (nodes of a rule, match rows,
// positions of an orbit, darts of a table) as the 32-bit id it is stored
// as. Each such list is kept below 2^32 entries where it grows (a rule's
// node lists, the match rows, the dart table refuse more), so the
// narrowing never drops a bit.
constexpr std::uint32_t asId(std::size_t i) { return static_cast<std::uint32_t>(i); }

// The library's own exceptions carry no data and deliberately do not derive
// from std::exception: with no translator registered, pybind11 then reports
// each as RuntimeError "Caught an unknown exception!", which is what Python
// callers see and test for. Deriving would turn that into the what() text.
struct OrvaneException {};
struct OrvaneUnexistentDartException : OrvaneException {};
struct OrvaneDimensionException : OrvaneException {};
struct OrvaneRuleAlreadyCompiled : OrvaneException {};
struct OrvaneInputHookWrongSizeException : OrvaneException {};
struct OrvaneRefoldPatternException : OrvaneException {};
struct OrvaneUnfoundLeftNodeExpcetion : OrvaneException {};
struct OrvaneUnfoundRightNodeExpcetion : OrvaneException {};

// How a value that leaves the library's hands goes: the values a G-map
// drops, those a rule application computed and those it replaced. By
// default it is destroyed; a value type whose release runs code that needs
// more care (a host language's finalizers) specialises this.
template <class T>
struct ValueRelease {
    static void drop(T &v) { [[maybe_unused]] T dying(std::move(v)); }
};

// otuple: a fixed-size tuple that stores its elements in declaration order
// and destroys them in the reverse order (last element first).
template <class... Ts>
struct otuple;

template <>
struct otuple<> {
    static constexpr std::size_t size = 0;
};

template <class T, class... Rest>
struct otuple<T, Rest...> {
    static constexpr std::size_t size = 1 + sizeof...(Rest);
    T head;
    otuple<Rest...> tail;

    template <class U, class... Us,
              class = std::enable_if_t<sizeof...(Us) == sizeof...(Rest)>>
    explicit otuple(U &&h, Us &&...t) : head(std::forward<U>(h)), tail(std::forward<Us>(t)...) {}
    otuple(const otuple &) = default;
    otuple(otuple &&) = default;
    otuple &operator=(const otuple &) = default;
    otuple &operator=(otuple &&) = default;
};

namespace detail {
template <std::size_t I>
struct otuple_get {
    template <class Tup>
    static auto &apply(Tup &t) {
        return otuple_get<I - 1>::apply(t.tail);
    }
};
template <>
struct otuple_get<0> {
    template <class Tup>
    static auto &apply(Tup &t) {
        return t.head;
    }
};
} // namespace detail

template <std::size_t I, class... Ts>
auto &get(otuple<Ts...> &t) {
    static_assert(I < sizeof...(Ts), "otuple index out of range");
    return detail::otuple_get<I>::apply(t);
}

template <std::size_t I, class... Ts>
const auto &get(const otuple<Ts...> &t) {
    static_assert(I < sizeof...(Ts), "otuple index out of range");
    return detail::otuple_get<I>::apply(t);
}

// Runtime access to element k of a tuple whose elements all share one type.
template <class T, class Tup>
T *otuple_at(Tup &t, std::size_t k) {
    if constexpr (Tup::size == 0) {
        (void) t;
        (void) k;
        return nullptr;
    } else {
        if (k == 0)
            return &t.head;
        return otuple_at<T>(t.tail, k - 1);
    }
}

} // namespace orvane
