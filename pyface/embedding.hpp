// User embeddings: a key in the dict of the slot their orbit selects.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../kernel/orbit.hpp"
#include "interpreter.hpp"
#include "pybind11_internals.hpp"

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
    // by a reference of its own: comparing keys runs Python code (a key's
    // __eq__), which may release the row that held it. That code runs
    // through the park, as does a store's, which also releases the value
    // replaced.
    pybind11::object read(pybind11::handle d) const {
        PyObject *dict = d.ptr(), *k = key().ptr();
        PyObject *v = cpy::runPython([=] { return PyDict_GetItemWithError(dict, k); });
        if (!v) {
            if (PyErr_Occurred())
                throw pb11::currentError();
            return pybind11::none();
        }
        return pybind11::reinterpret_borrow<pybind11::object>(v);
    }

    // Stores value under the name in dict d (held as for read).
    void write(pybind11::handle d, pybind11::handle value) const {
        PyObject *dict = d.ptr(), *k = key().ptr(), *v = value.ptr();
        if (cpy::runPython([=] { return PyDict_SetItem(dict, k, v); }) != 0)
            throw pb11::currentError();
    }

private:
    int slot_;
    mutable pybind11::str key_{pybind11::reinterpret_steal<pybind11::str>(pybind11::handle())};
};

} // namespace orvane3d
