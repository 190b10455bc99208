#pragma once
// A case of the suite: a name and a function that returns when the case passes
// and throws when a check fails.

#include <functional>
#include <span>
#include <string_view>

namespace runner {

// Called on a worker thread of the scheduler, possibly while other cases'
// entries run on the others.
using CaseEntry = std::function<void()>;

struct Case {
    std::string_view name;
    CaseEntry entry;
};

using CaseTable = std::span<const Case>;

}  // namespace runner
