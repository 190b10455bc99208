#include "runner/report/reporter.hpp"

namespace runner::report {

std::unique_ptr<Reporter> make_reporter(Format format, Output& out, bool color) {
    switch (format) {
        case Format::terse: return make_terse(out, color);
        case Format::json: return make_json(out);
        case Format::junit: return make_junit(out);
        case Format::pretty: break;
    }
    return make_pretty(out, color);
}

}  // namespace runner::report
