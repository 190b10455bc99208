#pragma once
// Which cases a run takes: filters, then skips, then name order.

#include "runner/case.hpp"
#include "runner/options.hpp"

#include <cstddef>
#include <vector>

namespace runner {

struct Selection {
    std::vector<Case> cases;  // ascending byte order of names
    std::size_t filtered_out = 0;
};

Selection select_cases(CaseTable table, const Options& options);

}  // namespace runner
