// The rule engine's types on the module's instance, and its expression
// context with its Python objects: what a context keeps alive, and how the
// Python Context3D that each expression call receives is made and handed
// on.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

#include "../rules/context.hpp"
#include "../rules/hooks.hpp"
#include "../rules/result.hpp"
#include "../rules/row.hpp"
#include "../rules/rule.hpp"
#include "instance3d.hpp"
#include "interpreter.hpp"
#include "owned_object.hpp"

namespace orvane3d {

// What a context of this instance keeps alive: the Python objects that own
// its modeler, its rule and the object of its G-map. They are visible to the
// cycle collector through the context's Python object, and released through
// the park (a Python subclass of any of them may have a finalizer).
struct PyKeep {
    cpy::Shared modeler;
    cpy::Shared rule;
    cpy::Shared gmap;
};

} // namespace orvane3d

// Declared before anything names a context of this instance.
namespace orvane {
template <>
struct ContextKeep<orvane3d::Modeler> {
    using type = orvane3d::PyKeep;
};
} // namespace orvane

namespace orvane3d {

using Rule = orvane::IRule<Modeler>;
using RuleNodeLeft = Rule::Left;
using RuleNodeRight = Rule::Right;
using Context = orvane::ExprContext<Modeler>;
using AllExpressions = orvane::AllExpressions<Modeler>;
using Hooks = orvane::AtomicInputHooks<Modeler>;
using RowPattern = orvane::RowPattern<Modeler>;
using SlotFunction = std::function<py::dict(const Context &)>;

// The Python objects of a context's modeler, rule and G-map, found by
// address: for a modeler or a rule, the object that owns it. A context that
// holds them keeps them alive.
inline PyKeep keepFor(const Modeler &m, const Rule &r, const GMap &g) {
    const auto ref = py::return_value_policy::reference;
    auto own = [](py::object o) { return cpy::Shared::steal(o.release().ptr()); };
    return PyKeep{own(py::cast(&m, ref)), own(py::cast(&r, ref)), own(py::cast(&g, ref))};
}

// A new Python Context3D holding a copy of ctx in the object itself (the
// class made room for it when it was bound: owned::TailValue<Context>).
inline cpy::Ref newContextObject(const Context &ctx) {
    return cpy::Ref(tailObject<Context>(ctx).release().ptr());
}

// The Python contexts of the expression calls of one evaluation, each a
// copy of the engine's context as it stands at the call. The object of the
// call before is handed on, moved to the new place, when nothing but this
// holder names it: nothing can then tell it from a new copy, and one object
// serves a whole run of calls whose expressions keep nothing.
class ContextObjects {
public:
    ContextObjects() = default;
    ContextObjects(const ContextObjects &) = delete;
    ContextObjects &operator=(const ContextObjects &) = delete;

    // The object for a call on ctx.
    cpy::Ref forCall(const Context &ctx) {
        if (spare_) {
            cpy::Ref c = std::move(spare_);
            if (Context *v = owned::TailValue<Context>::soleValue(c.get())) {
                v->moveToRow(ctx.leftDarts(), ctx.rowid());
                v->moveToNode(ctx.rnodeid(), ctx.lid(), ctx.rid());
                return c;
            }
        }
        return newContextObject(ctx);
    }

    // After the call: c is kept for the next one if the expression kept no
    // reference to it.
    void afterCall(cpy::Ref &c) {
        if (owned::TailValue<Context>::soleValue(c.get()))
            spare_ = std::move(c);
    }

private:
    cpy::Ref spare_;
};

} // namespace orvane3d
