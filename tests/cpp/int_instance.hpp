// The rule engine's core on a plain instance, for the C++ tests: dimension
// 3, sixteen int embeddings in place of dicts, no Python header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/ebd_kinds.hpp"
#include "kernel/modeler.hpp"
#include "rules/apply.hpp"
#include "rules/context.hpp"
#include "rules/rule.hpp"

#if defined(PYBIND11_VERSION_MAJOR) || defined(Py_PYTHON_H)
#error "the rule engine's core must build without Python headers"
#endif

namespace int_instance {

template <class... Ebds>
using IntModeler3 = orvane::IModeler<3, Ebds...>;
using IntModeler = orvane::AllEbdKinds<IntModeler3, int>;
using IntRule = orvane::IRule<IntModeler>;
using IntGMap = IntModeler::GMap;
using IntCtx = orvane::ExprContext<IntModeler>;

// An expression as the grouping reads it: a name and an orbit.
struct TestExpr {
    std::string name;
    std::vector<std::int32_t> d;
    const std::vector<std::int32_t> &dims() const { return d; }
};

} // namespace int_instance
