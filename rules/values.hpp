// The values a rule application computes for the right nodes' darts, from
// the evaluation, which fills them, to the write-back, which puts them into
// the G-map and lets go of the values they replace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "../kernel/common.hpp"

namespace orvane {

// Per embedding kind, the values computed for it, each with its dart, in
// the order of evaluation: row by row, and within a row right node by right
// node. Which kinds a right node computes is fixed (its engaged slots), so
// the order of the steps (row, right node, kind) is found again from the
// lists alone, without a step number per value.
template <class Row>
class ComputedValues;

template <class... Vs>
class ComputedValues<otuple<Vs...>> {
public:
    static constexpr std::size_t kKinds = sizeof...(Vs);
    static_assert(kKinds > 0 && kKinds <= 16, "a right node has one to sixteen slots");

    // `engaged[i]`: the kinds right node i computes, bit k for kind k.
    explicit ComputedValues(std::vector<std::uint16_t> engaged)
        : engaged_(std::move(engaged)), lists_(std::vector<Entry<Vs>>()...) {}
    ComputedValues(ComputedValues &&o) noexcept
        : engaged_(std::move(o.engaged_)), lists_(std::move(o.lists_)), count_(o.count_) {
        o.count_ = 0;
    }
    ComputedValues(const ComputedValues &) = delete;
    ComputedValues &operator=(const ComputedValues &) = delete;
    ComputedValues &operator=(ComputedValues &&) = delete;
    // Whatever was not written back (the evaluation failed) goes in the
    // order of the steps too.
    ~ComputedValues() { releaseInStepOrder(); }

    // Room for `rows` rows' values.
    void reserve(std::size_t rows) { reserveKinds(rows, std::index_sequence_for<Vs...>{}); }

    // The next value of kind S, for dart `dart`.
    template <std::size_t S, class V>
    void add(std::uint32_t dart, V &&value) {
        auto &list = get<S>(lists_);
        using E = typename std::decay_t<decltype(list)>::value_type;
        list.push_back(E{dart, std::forward<V>(value)});
        ++count_;
    }

    // Writes every value into its dart's row, kind by kind and, within a
    // kind, in the order of evaluation, so that a slot written twice keeps
    // the later value; the result is that of writing them in the order of
    // the steps, since the kinds are apart. The values replaced are kept
    // until all are written (releasing one may run code that reads the
    // G-map), then released in the order of the steps: row by row, right
    // node by right node, kind 0 to 15.
    template <class GMap>
    void writeBack(GMap &gmap) {
        writeKinds(gmap, std::index_sequence_for<Vs...>{});
        releaseInStepOrder();
    }

private:
    template <class V>
    struct Entry {
        std::uint32_t dart;
        V value;
    };

    template <std::size_t... S>
    void reserveKinds(std::size_t rows, std::index_sequence<S...>) {
        std::size_t per[] = {(static_cast<void>(S), std::size_t(0))...};
        for (std::uint16_t mask : engaged_)
            ((per[S] += (mask >> S) & 1u), ...);
        (get<S>(lists_).reserve(per[S] * rows), ...);
    }

    template <class GMap, std::size_t... S>
    void writeKinds(GMap &gmap, std::index_sequence<S...>) {
        (writeKind<S>(gmap), ...);
    }
    template <std::size_t S, class GMap>
    void writeKind(GMap &gmap) {
        for (auto &e : get<S>(lists_))
            gmap.template exchangeSlot<S>(e.dart, e.value);
    }

    // Every list is taken from the front in the order it was filled: for
    // each row and each right node, one value of each kind the node
    // computes, until the lists run out (an evaluation that failed filled
    // only part of its last step). Empties every list.
    void releaseInStepOrder() {
        if (count_ == 0)
            return;
        std::size_t next[kKinds] = {};
        bool took = true;
        while (took) {
            took = false;
            for (std::uint16_t mask : engaged_)
                for (unsigned m = mask; m != 0; m &= m - 1) {
                    const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
                    took |= (this->*kDropNext[k])(next[k]);
                }
        }
        // Nothing is left unless the lists were filled otherwise.
        for (std::size_t k = 0; k < kKinds; ++k)
            while ((this->*kDropNext[k])(next[k]))
                ;
        clearKinds(std::index_sequence_for<Vs...>{});
        count_ = 0;
    }

    // Releases the value at `next` of kind S's list and moves on, if the
    // list holds one there.
    template <std::size_t S>
    bool dropNextOf(std::size_t &next) {
        auto &list = get<S>(lists_);
        if (next >= list.size())
            return false;
        auto &value = list[next++].value;
        ValueRelease<std::decay_t<decltype(value)>>::drop(value);
        return true;
    }
    using DropNext = bool (ComputedValues::*)(std::size_t &);
    template <std::size_t... S>
    static constexpr std::array<DropNext, kKinds> dropNexts(std::index_sequence<S...>) {
        return {{&ComputedValues::dropNextOf<S>...}};
    }
    static constexpr std::array<DropNext, kKinds> kDropNext = dropNexts(std::index_sequence_for<Vs...>{});

    template <std::size_t... S>
    void clearKinds(std::index_sequence<S...>) {
        (get<S>(lists_).clear(), ...);
    }

    std::vector<std::uint16_t> engaged_;
    otuple<std::vector<Entry<Vs>>...> lists_;
    std::size_t count_ = 0;
};

} // namespace orvane
