// Embedding descriptors: one per embedding kind, each saying what a new dart
// receives in its kind's slot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "common.hpp"

namespace orvane {

// The descriptor of the embedding kind whose dimensions are Dims (ascending).
// The dimensions belong to the type; an instance holds the value-type name,
// an (unused) list of strings, a stored default, the has-factory flag and the
// factory.
template <class T, int... Dims>
class ebd {
public:
    using value_type = T;
    using factory_type = std::function<T()>;

    // The embedding kind: the bitmask of the dimensions.
    static constexpr std::uint32_t kind = (0u | ... | (1u << Dims));
    static constexpr std::size_t dimCount = sizeof...(Dims);

    static std::vector<int> dimensions() { return {Dims...}; }

    explicit ebd(factory_type factory)
        : name_(typeid(T).name()), strings_(), default_(factory()), hasFactory_(true),
          factory_(std::move(factory)) {}

    ebd(const ebd &) = default;
    ebd(ebd &&) = default;
    ebd &operator=(const ebd &) = default;
    ebd &operator=(ebd &&) = default;

    const std::string &name() const { return name_; }

    // With the factory flag set: a fresh value from the factory at every
    // call; otherwise the stored default itself.
    T defValue() const {
        if (hasFactory_)
            return factory_();
        return default_;
    }

    // The default made by the factory at construction; defValue() does not
    // return it while the factory flag is set.
    const T &storedDefault() const { return default_; }

    bool hasFactory() const { return hasFactory_; }
    const std::vector<std::string> &strings() const { return strings_; }

private:
    std::string name_;
    std::vector<std::string> strings_;
    T default_;
    bool hasFactory_;
    factory_type factory_;
};

// A dart's embedding row: one value per embedding kind, slot k for kind k.
template <class... Ebds>
using EmbeddingRow = otuple<typename Ebds::value_type...>;

namespace detail {
template <class Row, class Descs, std::size_t... I>
Row makeDefaultRow(const Descs &d, std::index_sequence<I...>) {
    // Braced initialisation evaluates the factories in slot order.
    return Row{get<I>(d).defValue()...};
}
} // namespace detail

// A new row for one new dart: slot k holds defValue() of the modeler's
// descriptor of kind k.
template <class Modeler>
typename Modeler::Row defaultEmbeddingRow(const Modeler &m) {
    using Row = typename Modeler::Row;
    return detail::makeDefaultRow<Row>(m.descriptors(),
                                       std::make_index_sequence<Modeler::ebdCount>{});
}

} // namespace orvane
