// Another extension module bound with pybind11, for the tests: built by the
// same compiler and pybind11 as orvanepy_bin, it shares pybind11's
// internals with it, and with them pybind11's metaclass, whichever of the
// two is imported first. Its classes stand for those of any other pybind11
// module in the process.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <mutex>

namespace py = pybind11;

namespace {

// Three bound classes alike, so that each use of one starts from a class
// nothing changed yet.
template <int N>
struct Base {};

struct Counter {
    static int value;
    static int other;
};
int Counter::value = 0;
int Counter::other = 7;

} // namespace

PYBIND11_MODULE(companion, m) {
    py::class_<Base<0>>(m, "Base0").def(py::init<>());
    py::class_<Base<1>>(m, "Base1").def(py::init<>());
    py::class_<Base<2>>(m, "Base2").def(py::init<>());
    py::class_<Counter>(m, "Counter")
        .def_readwrite_static("value", &Counter::value)
        .def_readwrite_static("other", &Counter::other);
    // The C++ values, read without the class attributes.
    m.def("values", [] { return py::make_tuple(Counter::value, Counter::other); });
    // Calls f() from a frame whose cleanup writes "unwound" to standard
    // error when the frame unwinds rather than returns: a thread ended in
    // f at the interpreter's exit tells whether its stack unwound.
    m.def("unwinding", [](py::handle f) {
        struct Mark {
            bool returned = false;
            ~Mark() {
                static const char line[] = "unwound\n";
                if (!returned && write(2, line, sizeof line - 1) < 0)
                    return;
            }
        } mark;
        PyObject *result = PyObject_CallNoArgs(f.ptr());
        mark.returned = true;
        if (!result)
            throw py::error_already_set();
        Py_DECREF(result);
    });
    // Calls f() inside a one-time initialisation of this call's own
    // (std::call_once, glibc's pthread_once, as pybind11's
    // gil_safe_call_once_and_store runs its initialiser), and returns what
    // it returned.
    m.def("once", [](py::handle f) {
        std::once_flag flag;
        py::object result;
        std::call_once(flag, [&] { result = f(); });
        return result;
    });
}
