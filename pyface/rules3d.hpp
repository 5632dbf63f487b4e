// The rule engine of the module's instance (dimension 3, dict embeddings),
// with everything made for its Python face: contexts and their Python
// objects (context3d.hpp), expressions and the slot function
// (expressions.hpp), and the rule application from Python.
#pragma once

#include "../rules/apply.hpp"
#include "context3d.hpp"
#include "expressions.hpp"

namespace orvane3d {

// Applies `rule` to `gmap` from `hooks`, the expressions' contexts showing
// `modeler` and keeping the Python objects of the modeler, the rule and the
// G-map alive (an expression may keep its context).
inline void applyRule(const Modeler &modeler, GMap &gmap, const Rule &rule, const orvane::InputHooks &hooks) {
    orvane::applyRuleCore(modeler, gmap, rule, hooks, keepFor(modeler, rule, gmap));
}

} // namespace orvane3d
