// User embeddings: a key in the dict of the slot their orbit selects.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../kernel/orbit.hpp"

namespace orvane3d {

// A user embedding: a name (the key) and an orbit (which selects the slot).
// Neither changes after construction.
struct UserEbd {
    UserEbd(std::string n, std::vector<std::int32_t> o)
        : name(std::move(n)), orbit(std::move(o)), slot_(orvane::ebdSlotOf(orbit)) {}

    const std::string name;
    const std::vector<std::int32_t> orbit;

    // The slot of the orbit, -1 for none.
    int slot() const { return slot_; }

    // The name as a Python str, decoded once and kept (with its hash) for
    // every later lookup; a name that is not UTF-8 raises at every use.
    const pybind11::str &key() const {
        if (!key_)
            key_ = pybind11::str(name);
        return key_;
    }

    // The value stored under the name in dict d, or None. The caller holds d
    // by a reference of its own: comparing keys runs Python code, which may
    // release the row that held it.
    pybind11::object read(pybind11::handle d) const {
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key().ptr());
        if (!v) {
            if (PyErr_Occurred())
                throw pybind11::error_already_set();
            return pybind11::none();
        }
        return pybind11::reinterpret_borrow<pybind11::object>(v);
    }

    // Stores value under the name in dict d (held as for read).
    void write(pybind11::handle d, pybind11::handle value) const {
        if (PyDict_SetItem(d.ptr(), key().ptr(), value.ptr()) != 0)
            throw pybind11::error_already_set();
    }

private:
    int slot_;
    mutable pybind11::str key_{pybind11::reinterpret_steal<pybind11::str>(pybind11::handle())};
};

} // namespace orvane3d
