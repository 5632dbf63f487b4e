// The expressions of the module's instance, made for the Python face: the
// expression classes, and the slot function that evaluates a group of
// expressions into one dict under the expression lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../kernel/ebd_kinds.hpp"
#include "../kernel/orbit.hpp"
#include "context3d.hpp"
#include "deferred_dict.hpp"
#include "expression_lock.hpp"
#include "interpreter.hpp"
#include "pybind11_internals.hpp"

namespace orvane3d {

// An expression: the key its result is stored under, an orbit (which picks
// the slot it joins in a right node) and a Python callable. Copies share the
// callable; the last to go releases it through the park (its finalizer, or
// those of what it holds, may run there).
class Expression3D {
public:
    Expression3D(std::string name, std::vector<std::int32_t> dims, py::object fct)
        : name_(std::move(name)), dims_(std::move(dims)), fct_(cpy::Shared::steal(fct.release().ptr())) {}

    std::string name() const { return name_; }
    orvane::Orbit orbit() const { return orvane::Orbit(dims_); }
    py::handle fct() const { return fct_.get(); }

    const std::string &key() const { return name_; }
    const std::vector<std::int32_t> &dims() const { return dims_; }

    // For the cycle collector: the reference this value holds.
    cpy::Shared &fctRef() { return fct_; }

private:
    std::string name_;
    std::vector<std::int32_t> dims_;
    cpy::Shared fct_;
};

// "Expression3D: name=color, orbit=<0 1 >".
inline std::ostream &expressionText(std::ostream &os, const Expression3D &e) {
    os << "Expression3D: name=" << e.key() << ", orbit=";
    return e.orbit().print(os);
}

namespace detail {
template <int... D>
std::vector<std::int32_t> dimsOf(std::integer_sequence<int, D...>) {
    return {D...};
}
} // namespace detail

// The expression class of one embedding kind: its orbit is the kind's
// dimensions, ascending. It adds no field.
template <std::uint32_t Slot>
class Expr3DHelper : public Expression3D {
public:
    static constexpr std::uint32_t kind = Slot;

    Expr3DHelper(std::string name, py::object fct)
        : Expression3D(std::move(name), detail::dimsOf(orvane::SlotDims<Slot>{}), std::move(fct)) {}

    static const orvane::EbdKind &kindInfo() {
        for (const orvane::EbdKind &k : orvane::kEbdKinds)
            if (k.slot == Slot)
                return k;
        throw std::logic_error("unknown embedding kind");
    }
};

namespace detail {
// str(o) as UTF-8, a character it cannot encode written as its escape, or
// nothing where str(o) fails (the error is cleared). str runs o's own code,
// through the park.
inline std::optional<std::string> strText(PyObject *o) {
    cpy::Ref s(o ? cpy::runPython([o] { return PyObject_Str(o); }) : nullptr);
    // (Encoding a str to UTF-8 with a built-in error handler runs no Python
    // code.)
    cpy::Ref bytes(s ? PyUnicode_AsEncodedString(s.get(), nullptr, "backslashreplace") : nullptr);
    char *buffer = nullptr;
    Py_ssize_t length = 0;
    if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &buffer, &length) != 0) {
        // The error goes, and with it what it holds: finalizers.
        cpy::runPython([] { PyErr_Clear(); });
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}
} // namespace detail

// The text of a Python error: its type's name and its message, each read
// through Python code in the park (a class's `__name__`, any object's str),
// with the class's own name where the first fails and a fixed text where
// the second does. pybind11's own text of the error is never asked for: it
// reads the message again, outside the park, and adds the traceback on
// further lines.
inline std::string errorText(const py::error_already_set &err) {
    PyObject *type = err.type().ptr();
    cpy::Ref attr(cpy::runPython([type] { return PyObject_GetAttrString(type, "__name__"); }));
    std::optional<std::string> name = detail::strText(attr.get());
    if (!name) {
        const char *full = reinterpret_cast<PyTypeObject *>(type)->tp_name;
        const char *dot = std::strrchr(full, '.');
        name = dot ? dot + 1 : full;
    }
    std::optional<std::string> message = detail::strText(err.value().ptr());
    return *name + ": " + (message ? *message : "<MESSAGE UNAVAILABLE DUE TO ANOTHER EXCEPTION>");
}

// The slot function of an engaged slot: its group of expressions, in the
// order given to the right node, evaluated into one new dict.
class ExprsOrbit {
public:
    ExprsOrbit(std::vector<Expression3D> exprs, std::size_t kind) : exprs_(std::move(exprs)), kind_(kind) {}

    const std::vector<Expression3D> &expressions() const { return exprs_; }
    std::vector<Expression3D> &expressions() { return exprs_; }
    std::size_t kind() const { return kind_; }

    // Each callable receives a Python context of its own, a copy of ctx, and
    // its result goes into the dict under the expression's name (a later
    // name overwrites an earlier one). The whole group runs under the
    // expression lock.
    py::dict operator()(const Context &ctx) const { return evaluate(ctx, nullptr); }

    // The same dict as the G-map of a rule application holds it: a group
    // of one expression gives a DeferredDict, which the G-map makes into
    // the dict when the slot is first read. The calls' contexts come from
    // `contexts`.
    py::dict forGMap(const Context &ctx, ContextObjects &contexts) const {
        if (exprs_.size() != 1)
            return evaluate(ctx, &contexts);
        ExpressionLock lock;
        cpy::Ref r = call(0, ctx, &contexts);
        return py::reinterpret_steal<py::dict>(DeferredDict::make(keyOf(0).ptr(), r.take()));
    }

private:
    // The contexts come from `contexts`, or are new for every call.
    py::dict evaluate(const Context &ctx, ContextObjects *contexts) const {
        ExpressionLock lock;
        cpy::Ref d(cpy::newDict());
        if (!d)
            throw pb11::currentError();
        for (std::size_t i = 0; i < exprs_.size(); ++i) {
            cpy::Ref r = call(i, ctx, contexts);
            // Replacing the result of an earlier expression of the same
            // name releases it.
            PyObject *dict = d.get(), *key = keyOf(i).ptr(), *value = r.get();
            if (cpy::runPython([=] { return PyDict_SetItem(dict, key, value); }) != 0)
                reportAndThrow(pb11::currentError());
        }
        return py::reinterpret_steal<py::dict>(d.take());
    }

    // Expression i's result for ctx, with its key made (keyOf(i) then
    // holds). The callable runs first: a name that cannot become a key
    // fails only once the callable has run, as storing its result would.
    // A failure writes one line to standard error and is passed on
    // unchanged.
    //
    // The line is made once the failure's handler is left: making it runs
    // Python code, and a thread ended inside a handler could not be parked
    // (the C++ runtime ends the process when the unwinding of an ended
    // thread is caught while another exception is being handled).
    //
    // (Inlined into its callers, as it was before it caught anything: the
    // catch costs nothing where nothing is thrown.)
    [[gnu::always_inline]] cpy::Ref call(std::size_t i, const Context &ctx, ContextObjects *contexts) const {
        std::exception_ptr failure;
        try {
            return callOnce(i, ctx, contexts);
        } catch (const std::exception &) {
            failure = std::current_exception();
        }
        reportAndRethrow(failure);
    }
    [[noreturn, gnu::cold, gnu::noinline]] static void reportAndRethrow(const std::exception_ptr &failure) {
        std::optional<py::error_already_set> pythonError;
        std::string text;
        try {
            std::rethrow_exception(failure);
        } catch (const py::error_already_set &err) {
            pythonError = err;
        } catch (const std::exception &err) {
            text = err.what();
        }
        report(pythonError ? errorText(*pythonError) : std::move(text));
        std::rethrow_exception(failure);
    }
    [[gnu::always_inline]] cpy::Ref callOnce(std::size_t i, const Context &ctx, ContextObjects *contexts) const {
        cpy::Ref c = contexts ? contexts->forCall(ctx) : newContextObject(ctx);
        PyObject *fct = exprs_[i].fct().ptr();
        PyObject *args[2] = {nullptr, c.get()};
        cpy::Ref r(cpy::runPython(
            [&] { return PyObject_Vectorcall(fct, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr); }));
        if (!r)
            throw pb11::currentError();
        if (contexts)
            contexts->afterCall(c);
        keyOf(i);
        return r;
    }

    // Writes the line of a failure whose text is `text`, on one line, whole:
    // it is made before any of it is written.
    static void report(std::string text) {
        for (char &ch : text)
            if (ch == '\n' || ch == '\r')
                ch = ' ';
        const std::string line = "[ERROR] Exception occurred while evaluating expressions: " + text + "\n";
        std::cerr << line << std::flush;
    }
    [[noreturn]] static void reportAndThrow(py::error_already_set &&err) {
        report(errorText(err));
        throw std::move(err);
    }

    // The names as Python strs, made at first use and kept.
    const py::object &keyOf(std::size_t i) const {
        if (keys_.size() == exprs_.size() && keys_[i])
            return keys_[i];
        return makeKey(i);
    }
    [[gnu::noinline]] const py::object &makeKey(std::size_t i) const {
        if (keys_.size() != exprs_.size())
            keys_.assign(exprs_.size(), py::object());
        if (!keys_[i])
            keys_[i] = py::str(exprs_[i].key());
        return keys_[i];
    }

    std::vector<Expression3D> exprs_;
    std::size_t kind_;
    mutable std::vector<py::object> keys_;
};

} // namespace orvane3d

namespace orvane {
// The engine takes a group's value in the form the G-map keeps; the
// contexts of one evaluation's calls are handed on from call to call.
template <>
struct SlotEvaluation<orvane3d::Modeler> {
    pybind11::dict value(const orvane3d::SlotFunction &f, const orvane3d::Context &ctx) {
        if (const auto *g = f.target<orvane3d::ExprsOrbit>())
            return g->forGMap(ctx, contexts_);
        return f(ctx);
    }

private:
    orvane3d::ContextObjects contexts_;
};
} // namespace orvane

namespace orvane3d {

// Calls f(Expression3D &) for every expression a slot table holds.
template <class F>
void forEachExpression(AllExpressions &slots, F &&f) {
    for (std::size_t k = 0; k < AllExpressions::size; ++k) {
        auto *slot = orvane::otuple_at<std::optional<SlotFunction>>(slots, k);
        if (slot && *slot)
            if (ExprsOrbit *g = (*slot)->target<ExprsOrbit>())
                for (Expression3D &e : g->expressions())
                    f(e);
    }
}

// A copy of slot k's function (empty for an empty slot). There are sixteen
// slots; a larger k throws the plain text "not identified expressions",
// which no translator knows: Python sees RuntimeError "Caught an unknown
// exception!".
inline std::optional<SlotFunction> slotFunction(AllExpressions &slots, std::uint64_t k) {
    if (k >= AllExpressions::size)
        throw "not identified expressions";
    return *orvane::otuple_at<std::optional<SlotFunction>>(slots, static_cast<std::size_t>(k));
}

// Moves every slot function out of the table, so that the caller releases
// them once the table is consistent again.
inline std::vector<SlotFunction> takeSlotFunctions(AllExpressions &slots) {
    std::vector<SlotFunction> out;
    for (std::size_t k = 0; k < AllExpressions::size; ++k) {
        auto *slot = orvane::otuple_at<std::optional<SlotFunction>>(slots, k);
        if (slot && *slot) {
            out.push_back(std::move(**slot));
            slot->reset();
        }
    }
    return out;
}

// A right node on this instance, its expressions grouped into slots.
inline RuleNodeRight &makeRightNode(Rule &rule, std::string name, std::vector<std::int32_t> orbit,
                                    const std::vector<Expression3D> &exprs,
                                    orvane::RuleNodeMultiplicity mult) {
    return rule.make_rightnode<ExprsOrbit>(std::move(name), std::move(orbit), exprs, mult);
}

} // namespace orvane3d
