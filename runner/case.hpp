#pragma once
// A case of the suite: a name and a function that returns when the case passes
// and throws when a check fails.

#include <span>
#include <string_view>

namespace runner {

using CaseEntry = void (*)();

struct Case {
    std::string_view name;
    CaseEntry entry;
};

using CaseTable = std::span<const Case>;

}  // namespace runner
