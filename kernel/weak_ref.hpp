// A counted weak reference: what names an object it does not own (a handle
// its modeler, a G-map its modeler) holds one, so that a use after the
// object was destroyed raises instead of touching freed memory.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace orvane {

namespace detail {
// Shared between an object and everything that names it. The object clears
// `target` when it is destroyed; the anchor itself goes with its last
// reference. Counting is not atomic: callers hold the interpreter lock.
struct LifeAnchor {
    void *target;
    std::size_t refs;
};
} // namespace detail

// The object's side: one anchor per object, made with it and cleared when it
// goes. Neither copied nor moved: a copy of the object is another object,
// with an anchor of its own.
template <class T>
class WeakAnchor {
public:
    explicit WeakAnchor(T *self) : a_(new detail::LifeAnchor{self, 1}) {}
    WeakAnchor(const WeakAnchor &) = delete;
    WeakAnchor &operator=(const WeakAnchor &) = delete;
    ~WeakAnchor() {
        a_->target = nullptr;
        if (--a_->refs == 0)
            delete a_;
    }

    detail::LifeAnchor *get() const { return a_; }

private:
    detail::LifeAnchor *a_;
};

// The naming side. T names the message a use after destruction raises,
// `T::kDestroyedMessage`.
template <class T>
class WeakRef {
public:
    WeakRef() = default;
    explicit WeakRef(const WeakAnchor<T> &anchor) : a_(anchor.get()) { ++a_->refs; }
    WeakRef(const WeakRef &o) : a_(o.a_) {
        if (a_)
            ++a_->refs;
    }
    WeakRef(WeakRef &&o) noexcept : a_(o.a_) { o.a_ = nullptr; }
    WeakRef &operator=(const WeakRef &o) {
        if (this != &o) {
            release();
            a_ = o.a_;
            if (a_)
                ++a_->refs;
        }
        return *this;
    }
    WeakRef &operator=(WeakRef &&o) noexcept {
        if (this != &o) {
            release();
            a_ = o.a_;
            o.a_ = nullptr;
        }
        return *this;
    }
    ~WeakRef() { release(); }

    bool alive() const { return a_ != nullptr && a_->target != nullptr; }

    T &get() const {
        if (!alive())
            throw std::runtime_error(T::kDestroyedMessage);
        return *static_cast<T *>(a_->target);
    }

    // Same object (still meaningful once it is gone).
    bool operator==(const WeakRef &o) const { return a_ == o.a_; }
    bool operator!=(const WeakRef &o) const { return a_ != o.a_; }

private:
    void release() {
        if (a_ && --a_->refs == 0)
            delete a_;
        a_ = nullptr;
    }
    detail::LifeAnchor *a_ = nullptr;
};

// How handles and G-maps name their modeler.
template <class M>
using ModelerRef = WeakRef<M>;

} // namespace orvane
