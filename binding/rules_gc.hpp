// What the rule engine's values hold for the cycle collector.
#pragma once

#include <vector>

#include "../pyface/rules3d.hpp"
#include "collector.hpp"

// An expression holds one Python function, which visit reports. clear swaps None in first, so the
// old function is released only when gone ends, after the expression no longer refers to it.
template <>
struct Gc<orvane3d::Expression3D> {
    template <class F>
    static void visit(orvane3d::Expression3D &e, F &&f) {
        f(e.fct().ptr());
    }
    static void clear(orvane3d::Expression3D &e) {
        cpy::Shared gone = cpy::Shared::borrow(Py_None);
        std::swap(gone, e.fctRef());
    }
};

// A left node holds no Python object; only its views keep something alive
// (their rule).
template <>
struct Gc<orvane3d::RuleNodeLeft> {
    template <class F>
    static void visit(orvane3d::RuleNodeLeft &, F &&) {}
    static void clear(orvane3d::RuleNodeLeft &) {}
};

template <>
struct Gc<orvane3d::RuleNodeRight> {
    template <class F>
    static void visit(orvane3d::RuleNodeRight &n, F &&f) {
        orvane3d::forEachExpression(n.slots(), [&](orvane3d::Expression3D &e) { f(e.fct().ptr()); });
    }
    static void clear(orvane3d::RuleNodeRight &n) {
        // The functions move out of the slots into gone and are released as it goes out of scope,
        // once the node holds none.
        std::vector<orvane3d::SlotFunction> gone = orvane3d::takeSlotFunctions(n.slots());
    }
};

template <>
struct Gc<orvane3d::Rule> {
    template <class F>
    static void visit(orvane3d::Rule &r, F &&f) {
        r.forEachRightNode([&](orvane3d::RuleNodeRight &n) { Gc<orvane3d::RuleNodeRight>::visit(n, f); });
    }
    static void clear(orvane3d::Rule &r) {
        // Collects the functions of every right node before any is released, so no release runs
        // while forEachRightNode is still walking the rule.
        std::vector<orvane3d::SlotFunction> gone;
        r.forEachRightNode([&](orvane3d::RuleNodeRight &n) {
            for (orvane3d::SlotFunction &fn : orvane3d::takeSlotFunctions(n.slots()))
                gone.push_back(std::move(fn));
        });
    }
};

template <>
struct Gc<orvane3d::Context> {
    template <class F>
    static void visit(orvane3d::Context &c, F &&f) {
        // A context keeps the modeler, the rule and the gmap alive.
        f(c.keep().modeler.get());
        f(c.keep().rule.get());
        f(c.keep().gmap.get());
    }
    static void clear(orvane3d::Context &c) {
        // Swapping in an empty PyKeep releases the three objects only when gone ends, after the
        // context no longer holds them.
        orvane3d::PyKeep gone;
        std::swap(gone, c.keep());
    }
};
