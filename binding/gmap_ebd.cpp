// GMap3D embedding access: by orbit, by user embedding, and the sixteen
// fixed-slot getters.
#include "../pyface/embedding.hpp"
#include "common.hpp"
#include "uint32_args.hpp"

using orvane3d::UserEbd;
using orvane3d::U32;

namespace {

// The dict in slot k of dart did's row; k < 0 (no slot) is an invalid orbit.
py::dict &slotDict(GMap &g, U32 did, int k) {
    if (k < 0)
        throw std::runtime_error("Invalid orbit ID");
    return g.slotAt(did, static_cast<std::size_t>(k));
}

} // namespace

void bind_gmap_embeddings(py::module_ &m) {
    auto c = boundClass<GMap>(m, "GMap3D");
    c.def(
         "e",
         [](GMap &g, U32 did, const orvane::Orbit &orbit) { return slotDict(g, did, orvane::ebdSlotOf(orbit.dims())); },
         py::arg("did"), py::arg("orbit"), py::return_value_policy::reference_internal,
         "returns the e of the dart id for an orbit")
        .def(
            "e",
            [](GMap &g, U32 did, const UserEbd &uebd) -> py::object {
                // A reference of our own: comparing keys runs Python code,
                // which may release the row, and leave this reference the
                // last one (it goes through the park).
                PyObject *d = slotDict(g, did, uebd.slot()).ptr();
                Py_INCREF(d);
                cpy::Ref held(d);
                return uebd.read(d);
            },
            py::arg("did"), py::arg("uebd"), py::return_value_policy::reference_internal,
            "returns the e of the dart id for a user embedding");
    orvane::forEachEbdKind([&](auto slot, const orvane::EbdKind &kind) {
        constexpr std::size_t K = decltype(slot)::value;
        std::string doc = "returns the ebd <" + std::string(kind.digits) + "> of the dart id";
        c.def(
            kind.getter, [](GMap &g, U32 did) -> py::dict { return g.template slot<K>(did); },
            py::arg("did"), py::return_value_policy::reference_internal, doc.c_str());
    });
}
