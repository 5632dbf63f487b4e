// Module entry point and init: the attributes, the main classes in creation
// order, then every class's members in registration order, then the module
// functions.
#include "../pyface/embedding.hpp"
#include "../pyface/geometry.hpp"
#include "common.hpp"
#include "../pyface/pybind11_internals.hpp"
#include "rules_common.hpp"
#include "rules_gc.hpp"

using orvane3d::UserEbd;
using orvane3d::GeometryCommon;

// The entry point is pybind11's own, with one rule added: the module loads
// in the main interpreter only. Before 3.12 pybind11 cannot set up its shared
// state in a sub-interpreter (it waits there for the interpreter lock its own
// thread holds), so the entry point refuses one before that set-up. CPython
// may also run the entry point in the main interpreter for a sub-interpreter
// and refuses a module declared unsupported only in isolated ones, so the
// create step, which always runs in the importing interpreter, refuses too.
static int pybind11_exec_orvanepy_bin(PyObject *);

namespace {

bool refuseSubinterpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main())
        return false;
    PyErr_SetString(PyExc_ImportError, "module orvanepy_bin does not support loading in subinterpreters");
    return true;
}

PyObject *createInMainInterpreter(PyObject *spec, PyModuleDef *def) {
    // Making the module makes tracked objects: collections.
    cpy::Parked here;
    if (refuseSubinterpreter())
        return nullptr;
    return pb11::createCachedModule(spec, def);
}

} // namespace

PYBIND11_PLUGIN_IMPL(orvanepy_bin) {
    // pybind11's shared state is made here, with its classes.
    cpy::Parked here;
    PYBIND11_CHECK_PYTHON_VERSION
    if (refuseSubinterpreter())
        return nullptr;
    try {
        pb11::ensureInternals();
        static pb11::ModuleSlots slots = pb11::moduleSlots(&pybind11_exec_orvanepy_bin, &createInMainInterpreter);
        static PyModuleDef def{/* m_base */ PyModuleDef_HEAD_INIT,
                               /* m_name */ "orvanepy_bin",
                               /* m_doc */ nullptr,
                               /* m_size */ 0,
                               /* m_methods */ nullptr,
                               /* m_slots */ slots.data(),
                               /* m_traverse */ nullptr,
                               /* m_clear */ nullptr,
                               /* m_free */ nullptr};
        return PyModuleDef_Init(&def);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

PYBIND11_MODULE_EXEC(orvanepy_bin, m) {
    cpy::Parked here;
    m.attr("__doc__") = "Python bindings for Orvane library.";
    m.attr("__version__") = "1.3a";
    m.attr("__author__") = "Maren Holt";

    // Before the first class: every class inherits the tp_new put here.
    refuseObjectsOfNoBoundClass();
    guardObjectModel();

    // Every main class exists before the first member is attached, so every
    // signature names these classes by their Python names.
    py::class_<orvane::Orbit>(m, "Orbit",
                              "A class representing an orbit in a GMap - a set of darts that are "
                              "connected through specific involutions");
    py::class_<orvane::Islet>(m, "Islet",
                              "A class representing an islet in a GMap - a list of representative "
                              "darts for each connected component over a specific orbit");
    py::class_<orvane3d::Hooks>(m, "InputHooks",
                                "A class representing atomic input hooks for the Modeler3D - allows "
                                "users to define where an operation should be applied in the model by "
                                "specifying darts");
    py::class_<Dart>(m, "RawDart3D",
                     "A class representing a raw dart in a GMap - contains the basic information "
                     "about a dart without any additional functionality or safety checks (be "
                     "careful of references)");
    py::class_<HDart>(m, "Dart3D",
                      "Handle to a dart in a GMap - allows manipulation without copying the whole "
                      "GMap");
    // A G-map keeps alive what it was obtained from (a modeler, or a
    // modeler's iterator), and a dart iterator its G-map: the collector must
    // see those links to free a modeler subclass that stores its G-map.
    py::class_<GMapDart3DIterator>(m, "GMapDart3DIterator",
                                   "An iterator for traversing darts in a GMap3D structure in lazy "
                                   "evaluation style (in order to avoid memory issues with pybind11 "
                                   "and Python)",
                                   patientsSeenByCollector());
    py::class_<GMap>(m, "GMap3D",
                     "A 3D generalized map - a combinatorial structure used to represent 3D "
                     "objects and their relationships",
                     patientsSeenByCollector());
    py::class_<Modeler>(m, "Modeler3D",
                        "The main class for creating and manipulating 3D models using the Orvane "
                        "library");
    py::class_<orvane3d::Context>(m, "Context3D",
                                  "A class representing the context in which 3D expressions are "
                                  "evaluated - contains information about the current state of the "
                                  "model and the gmap",
                                  collectable<orvane3d::Context>());
    py::class_<orvane::RuleNodeMultiplicity>(
        m, "RuleNodeMultiplicity",
        "A class representing the multiplicity of a rule node in the context of 3D modeling");
    py::class_<orvane3d::RuleNodeLeft>(
        m, "RuleNodeLeft3D",
        "A class representing the left-hand side of a rule node in the context of 3D modeling",
        collectable<orvane3d::RuleNodeLeft>());
    py::class_<orvane3d::RuleNodeRight>(
        m, "RuleNodeRight3D",
        "A class representing the right-hand side of a rule node in the context of 3D modeling",
        collectable<orvane3d::RuleNodeRight>());
    py::class_<orvane::RuleResult>(
        m, "RuleResult", "A class representing the result of applying a rule in the context of 3D modeling");
    py::class_<UserEbd>(m, "Ebd",
                        "A class representing an embedding in the context of 3D modeling - allows "
                        "associating data with darts in a GMap");
    py::class_<orvane3d::Expression3D>(
        m, "Expression3D", "A class representing a computational expression of a specific embedding",
        collectable<orvane3d::Expression3D>());
    py::class_<orvane3d::Rule>(m, "Rule3D",
                               "A class representing a 3D transformation rule - defines how to "
                               "transform topology and geometry in accordance with a specific "
                               "modeling operation",
                               collectable<orvane3d::Rule>());
    py::class_<orvane3d::RowPattern>(m, "RowPattern3D",
                                     "A class representing a row pattern in the context of rule "
                                     "transformation - used to define explicit ith instances of rule "
                                     "nodes (topological variables)");
    py::class_<orvane3d::AllExpressions>(
        m, "AllExpressions3D", "A class representing a collection of all 3D expressions (internal use)");
    py::class_<GeometryCommon>(m, "GeometryCommon",
                               "A class representing common geometry data for a GMap3D - contains "
                               "user-defined embeddings for position, normal, color, texture "
                               "coordinates, and orientation");

    bind_geometry(m);
    bind_orbit(m);
    bind_islet(m);
    bind_descriptors(m);
    bind_input_hooks(m);
    bind_rawdart(m);
    bind_dart(m);
    bind_dart_iterator(m);
    bind_gmap(m);
    bind_gmap_embeddings(m);
    bind_gmap_apply(m);
    bind_gmap_extract(m);
    bind_modeler(m);
    bind_context(m);
    bind_rule_nodes(m);
    bind_rule_result(m);
    bind_ebd(m);
    bind_expressions(m);
    bind_rule(m);
    bind_row_pattern(m);
    bind_all_expressions(m);
    bind_apply_rule(m);
    bind_functions(m);
    guardConstructors();
    parkEntryPoints(m);
}
