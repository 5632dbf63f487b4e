// The conversion of a dart handle (Dart3D) to Python.
//
// Handles are returned by value only (make_darts makes a million at once), so
// every handle converted to Python by value or by copy gets an object of its
// own made by inlineObject, out of pybind11's table of live instances. A
// handle returned by reference or pointer, were there one, would still be
// looked up there and get the existing object; no binding returns one.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "../pyface/instance3d.hpp"
#include "../pyface/owned_object.hpp"

namespace pybind11 {
namespace detail {
template <>
class type_caster<orvane3d::HDart> : public type_caster_base<orvane3d::HDart> {
    using Base = type_caster_base<orvane3d::HDart>;

public:
    using Base::cast;

    static handle cast(const orvane3d::HDart &src, return_value_policy policy, handle parent) {
        switch (policy) {
        case return_value_policy::automatic:
        case return_value_policy::automatic_reference:
        case return_value_policy::copy:
        case return_value_policy::move:
            return inlineObject<orvane3d::HDart>(src).release();
        default:
            return Base::cast(src, policy, parent);
        }
    }
    static handle cast(orvane3d::HDart &&src, return_value_policy, handle) {
        return inlineObject<orvane3d::HDart>(std::move(src)).release();
    }
};
} // namespace detail
} // namespace pybind11
