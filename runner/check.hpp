#pragma once
// Checks for case bodies. A failed check throws runner::Failure, which the
// runner catches on the case's thread; the case ends there and everything it
// owns is released as the stack unwinds.
//
//   CHECK(expr)                       "assertion failed: expr"
//   CHECK_MSG(expr, message)          message
//   CHECK_EQ(actual, expected)        "assertion failed: actual == expected" + both values
//   CHECK_EQ_MSG(actual, expected, m) m + both values

#include <exception>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace runner {

class Failure : public std::exception {
public:
    Failure(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// The one place a failed check leaves from.
[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

namespace detail {

// How a value is shown in an equality failure: strings quoted, the rest as streamed.
template <typename T>
std::string show(const T& value) {
    std::ostringstream out;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out << '"' << std::string_view{value} << '"';
    } else if constexpr (std::is_same_v<T, bool>) {
        out << (value ? "true" : "false");
    } else {
        out << value;
    }
    return out.str();
}

[[noreturn]] void fail_eq(std::string head, const std::string& actual, const std::string& expected,
                          std::source_location where);

}  // namespace detail
}  // namespace runner

#define CHECK(expr) ((expr) ? void(0) : ::runner::fail("assertion failed: " #expr, std::source_location::current()))

#define CHECK_MSG(expr, message) ((expr) ? void(0) : ::runner::fail((message), std::source_location::current()))

// Both values are evaluated once; the message only when the check fails.
#define CHECK_EQ_MSG(actual, expected, message)                                                               \
    do {                                                                                                      \
        const auto& hc_actual_ = (actual);                                                                    \
        const auto& hc_expected_ = (expected);                                                                \
        if (!(hc_actual_ == hc_expected_))                                                                    \
            ::runner::detail::fail_eq((message), ::runner::detail::show(hc_actual_),                          \
                                      ::runner::detail::show(hc_expected_), std::source_location::current()); \
    } while (false)

#define CHECK_EQ(actual, expected) CHECK_EQ_MSG(actual, expected, "assertion failed: " #actual " == " #expected)
