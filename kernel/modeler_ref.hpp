// A counted weak reference to a modeler: handles and G-maps name their
// modeler through it, so that using one after its modeler was destroyed
// raises instead of touching freed memory.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace orvane {

namespace detail {
// Shared between a modeler and everything that names it. The modeler clears
// `target` when it is destroyed; the anchor itself goes with its last
// reference. Counting is not atomic: callers hold the interpreter lock.
struct LifeAnchor {
    void *target;
    std::size_t refs;
};
} // namespace detail

template <class M>
class ModelerRef {
public:
    ModelerRef() = default;
    explicit ModelerRef(detail::LifeAnchor *a) : a_(a) {
        if (a_)
            ++a_->refs;
    }
    ModelerRef(const ModelerRef &o) : a_(o.a_) {
        if (a_)
            ++a_->refs;
    }
    ModelerRef(ModelerRef &&o) noexcept : a_(o.a_) { o.a_ = nullptr; }
    ModelerRef &operator=(const ModelerRef &o) {
        if (this != &o) {
            release();
            a_ = o.a_;
            if (a_)
                ++a_->refs;
        }
        return *this;
    }
    ModelerRef &operator=(ModelerRef &&o) noexcept {
        if (this != &o) {
            release();
            a_ = o.a_;
            o.a_ = nullptr;
        }
        return *this;
    }
    ~ModelerRef() { release(); }

    bool alive() const { return a_ != nullptr && a_->target != nullptr; }

    M &get() const {
        if (!alive())
            throw std::runtime_error("the modeler of this object has been destroyed");
        return *static_cast<M *>(a_->target);
    }

    // Identity of the named modeler (valid even once it is gone).
    const void *identity() const { return a_; }
    bool operator==(const ModelerRef &o) const { return a_ == o.a_; }
    bool operator!=(const ModelerRef &o) const { return a_ != o.a_; }

private:
    void release() {
        if (a_ && --a_->refs == 0)
            delete a_;
        a_ = nullptr;
    }
    detail::LifeAnchor *a_ = nullptr;
};

} // namespace orvane
