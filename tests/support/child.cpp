/*
 * Both overloads end in driver::run_process: the short one wraps its arguments in a ChildRun, and
 * the long one turns that into a command with its limits. Variables with a value are set on the
 * command, while those to remove change which program is started.
 */
#include "support/child.hpp"

namespace support {

driver::RunRecord run_child(const ChildRun& run) {
    driver::Command command;
    command.program = run.program;
    command.args = run.args;
    std::vector<std::string> removed;
    for (const auto& [name, value] : run.env) {
        if (value)
            command.env.emplace_back(name, *value);
        else
            removed.push_back(name);
    }
    if (!removed.empty()) {
        // GNU env: -u NAME for each, then the program and its arguments. An
        // absolute path holding no '=' is never read as an assignment.
        std::vector<std::string> args;
        for (const auto& name : removed) {
            args.emplace_back("-u");
            args.push_back(name);
        }
        // Removing A and B for /x/p with argument q gives: -u A -u B /x/p q.
        args.push_back(run.program.string());
        args.insert(args.end(), run.args.begin(), run.args.end());
        command.program = "/usr/bin/env";
        command.args = std::move(args);
    }
    driver::RunLimits limits;
    limits.time_limit = run.time_limit;
    return driver::run_process(command, run.input, limits);
}

ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const EnvChanges& env) {
    driver::RunRecord record = run_child(ChildRun{.program = program, .args = args, .env = env});
    // The record is local, so both outputs can be moved out instead of copied.
    return {record.exit_code, record.term_signal, std::move(record.stdout_bytes), std::move(record.stderr_bytes)};
}

}  // namespace support
