/*
 * Ends a failed check by throwing Failure; equality failures append both values to the message
 * first.
 */
#include "runner/check.hpp"

namespace runner {

void fail(std::string message, std::source_location where) { throw Failure{std::move(message), where}; }

namespace detail {

void fail_eq(std::string head, const std::string& actual, const std::string& expected, std::source_location where) {
    // Indented by two so both values start in the same column.
    head += "\n  actual: ";
    head += actual;
    head += "\nexpected: ";
    head += expected;
    fail(std::move(head), where);
}

}  // namespace detail
}  // namespace runner
