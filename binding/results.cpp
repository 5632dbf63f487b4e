// RuleResult: a table of dart ids, every cell none.
#include "rules_common.hpp"

using orvane::RuleResult;

namespace {

// Prints columns before rows, the reverse of the constructor's argument order; __repr__ and
// __str__ both use this text.
std::string resultText(const RuleResult &t) {
    return textOf([&](std::ostream &os) { os << "RuleResult<cols=" << t.sizeCol() << ";rows=" << t.sizeRow() << ">"; });
}

} // namespace

void bind_rule_result(py::module_ &m) {
    auto c = boundClass<RuleResult>(m, "RuleResult");
    // Sizes and indices are 64-bit. __call__ takes the row, then the column, and returns the cell
    // t(row, col) by value.
    c.def(py::init<std::uint64_t, std::uint64_t>(), py::arg("rows"), py::arg("cols"))
        .def("__repr__", &resultText)
        .def("__str__", &resultText)
        .def(
            "__call__", [](const RuleResult &t, std::uint64_t row, std::uint64_t col) { return t(row, col); },
            py::arg("row"), py::arg("col"), "returns the value of the rule result for a given id")
        .def("sizeCol", byRef(&RuleResult::sizeCol), "returns the number of columns")
        .def("sizeRow", byRef(&RuleResult::sizeRow), "returns the number of rows");
}
