// One compact JSON object per line per event, for tools that read the run as it goes.

#include "runner/report/reporter.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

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
        // A case an interruption cut short is not judged: it reads as ignored,
        // with why, to tools that know only this stream's usual events.
        Json event{{"type", "test"},
                   {"name", end.name},
                   {"event", end.ending == Ending::passed   ? "ok"
                             : end.ending == Ending::failed ? "failed"
                                                            : "ignored"},
                   {"exec_time", seconds(end.duration)}};
        if (end.ending == Ending::interrupted) {
            event["message"] = "interrupted before it ended";
            event["interrupted"] = true;
        }
        if (!end.passed()) event["stdout"] = end.output;
        if (!end.notes.empty()) event["notes"] = end.notes;
        add_position(event, end.where);
        emit(event);
    }
    void run_ended(const RunEnd& end) override {
        const bool interrupted = !end.interrupted_by.empty();
        Json event{{"type", "suite"},
                   {"event", end.failed == 0 && !interrupted ? "ok" : "failed"},
                   {"passed", end.passed},
                   {"failed", end.failed},
                   {"ignored", end.interrupted},
                   {"measured", 0},
                   {"filtered_out", end.filtered_out},
                   {"exec_time", seconds(end.elapsed)}};
        if (interrupted) {
            event["interrupted_by"] = end.interrupted_by;
            event["interrupted"] = end.interrupted;
            event["not_run"] = end.not_run;
        }
        emit(event);
    }

    // Discovery events with every field the tools that read them expect. The
    // case's position is where its table says it is written; one that says
    // nothing has an empty source_path and lines and columns 0, the values
    // given for a case with no known place.
    void list_started() override { emit({{"type", "suite"}, {"event", "discovery"}}); }
    void case_listed(std::string_view name, const std::source_location& where) override {
        const std::uint_least32_t line = where.line();
        const std::uint_least32_t column = line == 0 ? 0 : std::max<std::uint_least32_t>(where.column(), 1);
        emit({{"type", "test"},
              {"event", "discovered"},
              {"name", name},
              {"ignore", false},
              {"ignore_message", ""},
              {"source_path", where.file_name()},
              {"start_line", line},
              {"start_col", column},
              {"end_line", line},
              {"end_col", column}});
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
    // Result events name where the case is written too, when that is known.
    static void add_position(Json& event, const std::source_location& where) {
        if (where.line() == 0) return;
        event["source_path"] = where.file_name();
        event["start_line"] = where.line();
    }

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
