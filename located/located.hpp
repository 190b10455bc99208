#pragma once
// A fixture or driver step that fails with an OS or SQLite error fails its
// case at the suite line that called the step, as a failed check does. The step
// takes a std::source_location defaulted at its call and runs its body through
// located::at: an error leaves as the same type (callers that catch it by type
// still do), with the position attached, which the runner reads through Located.

#include <source_location>
#include <utility>

namespace located {

// The position mixed into an error on its way out of a step.
class Located {
public:
    explicit Located(std::source_location where) noexcept : where_(where) {}
    virtual ~Located() = default;
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

template <class Error>
class At final : public Error, public Located {
public:
    At(const Error& error, std::source_location where) : Error(error), Located(where) {}
};

namespace detail {

// Rethrows the error in flight as At<First> if it is a First, else tries the
// rest; one that is none of them leaves unchanged.
template <class First, class... Rest>
[[noreturn]] void rethrow_at(std::source_location where) {
    try {
        throw;
    } catch (const First& error) {
        throw At<First>(error, where);
    } catch (...) {
        if constexpr (sizeof...(Rest) > 0) rethrow_at<Rest...>(where);
        throw;
    }
}

}  // namespace detail

// Runs `step`; an error of one of `Errors` (list the most derived first: a
// catch by base type slices) leaves with `where` attached, unless an inner step
// attached a position already.
template <class... Errors, class Step>
decltype(auto) at(std::source_location where, Step&& step) {
    try {
        return std::forward<Step>(step)();
    } catch (const Located&) {
        throw;
    } catch (...) {
        detail::rethrow_at<Errors...>(where);
    }
}

}  // namespace located
