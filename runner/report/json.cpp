// One compact JSON object per line per event, for tools that read the run as it goes.

#include "runner/report/reporter.hpp"

#include <nlohmann/json.hpp>

namespace runner::report {
namespace {

using Json = nlohmann::ordered_json;

class JsonLines final : public Reporter {
public:
    explicit JsonLines(Output& out) : out_(out) {}

    void run_started(std::size_t case_count) override {
        emit({{"type", "suite"}, {"event", "started"}, {"test_count", case_count}});
    }
    void case_started(std::string_view name) override {
        emit({{"type", "test"}, {"event", "started"}, {"name", name}});
    }
    void case_running_long(std::string_view name, std::chrono::nanoseconds) override {
        emit({{"type", "test"}, {"event", "timeout"}, {"name", name}});
    }
    void case_ended(const CaseEnd& end) override {
        Json event{{"type", "test"},
                   {"name", end.name},
                   {"event", end.passed ? "ok" : "failed"},
                   {"exec_time", seconds(end.duration)}};
        if (!end.passed) event["stdout"] = end.output;
        emit(event);
    }
    void run_ended(const RunEnd& end) override {
        emit({{"type", "suite"},
              {"event", end.failed == 0 ? "ok" : "failed"},
              {"passed", end.passed},
              {"failed", end.failed},
              {"ignored", 0},
              {"measured", 0},
              {"filtered_out", end.filtered_out},
              {"exec_time", seconds(end.elapsed)}});
    }

    // Discovery events with every field the tools that read them expect. The
    // runner does not know where a case is written: its source_path is empty
    // and its lines and columns 0, the values given for a case with no known
    // place.
    void list_started() override { emit({{"type", "suite"}, {"event", "discovery"}}); }
    void case_listed(std::string_view name) override {
        emit({{"type", "test"},
              {"event", "discovered"},
              {"name", name},
              {"ignore", false},
              {"ignore_message", ""},
              {"source_path", ""},
              {"start_line", 0},
              {"start_col", 0},
              {"end_line", 0},
              {"end_col", 0}});
    }
    void list_ended(std::size_t case_count) override {
        emit({{"type", "suite"},
              {"event", "completed"},
              {"tests", case_count},
              {"benchmarks", 0},
              {"total", case_count},
              {"ignored", 0}});
    }

private:
    void emit(const Json& event) {
        // A case may print bytes that are not UTF-8; they become U+FFFD rather
        // than an exception that would lose the whole line.
        out_.write(event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    }

    Output& out_;
};

}  // namespace

std::unique_ptr<Reporter> make_json(const ReporterSettings& settings) {
    return std::make_unique<JsonLines>(settings.out);
}

}  // namespace runner::report
