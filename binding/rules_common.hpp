// Shared declarations of the rule engine's binding units.
#pragma once

#include "../pyface/rules3d.hpp"
#include "common.hpp"

using orvane3d::Context;
using orvane3d::Expression3D;
using orvane3d::Rule;
using orvane3d::RuleNodeLeft;
using orvane3d::RuleNodeRight;

// The orbit text of a node's dimensions.
inline void orbitText(std::ostream &os, const std::vector<std::int32_t> &dims) {
    orvane::Orbit(dims).print(os);
}

// Registration units of the rule engine, in the order the module init calls
// them.
void bind_input_hooks(py::module_ &m);
void bind_context(py::module_ &m);
void bind_rule_nodes(py::module_ &m);
void bind_rule_result(py::module_ &m);
void bind_expressions(py::module_ &m);
void bind_rule(py::module_ &m);
void bind_all_expressions(py::module_ &m);
void bind_gmap_apply(py::module_ &m);
void bind_row_pattern(py::module_ &m);
void bind_apply_rule(py::module_ &m);
