// docs/contract.md, the tove author's reference, held to what the suite does:
// a command line, an event, a file of the sandbox, the spool's schema, a case or
// a failure message cannot change in the code without the document, nor the
// document without the code.
//
// - The runs and the sandbox: the suite runs against tests/contract/recorder.cpp,
//   a tove that writes down each run's arguments, variables, input and the
//   sandbox it found, then does the run as the reference tove. Each case's
//   command lines and inputs must stand in the case's section, every entry of a
//   sandbox as its first run found it in the document, with each file's bytes.
// - The checks: each case's CHECK... calls are read from suite/*.cpp and their
//   failure messages must be the rows of the case's table, in order, and every
//   message in any table ("Failure message" in its last column) must be one of
//   the suite's. A message built from pieces is known by the string literals it
//   starts with. Checks added outside the seven case functions (the deeper
//   tier) are held to the tables of the document as a whole: listing them in a
//   table under "The deeper tier" is all that extending this test takes.
// - The spool's statements, the driver's step messages and its note on cut
//   output, from the code that uses them.

#include "driver/tove.hpp"
#include "fixtures/spool.hpp"
#include "support/built.hpp"
#include "support/case_names.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string& doc() {
    static const std::string text = support::read_file(HOOK_CHAIN_CONTRACT_DOC);
    return text;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A case's section: from its heading "### `NAME`" to the next heading.
std::string section_of(std::string_view name) {
    const std::string heading = "\n### `" + std::string(name) + "`\n";
    const std::size_t start = doc().find(heading);
    if (start == std::string::npos) return {};
    const std::size_t body = start + heading.size();
    const std::size_t end = doc().find("\n#", body);
    return doc().substr(body, end == std::string::npos ? std::string::npos : end - body);
}

// The failure messages of every table in `text` whose header ends with
// "Failure message", in order: the first `code span` of each row's last cell.
std::vector<std::string> table_messages(std::string_view text) {
    std::vector<std::string> messages;
    bool in_table = false;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("|")) {
            in_table = false;
            continue;
        }
        if (line.ends_with("| Failure message |")) {
            in_table = true;
            continue;
        }
        if (!in_table || line.starts_with("|---")) continue;
        const std::string_view cell = line.substr(line.rfind('|', line.size() - 2) + 1);
        const std::size_t open = cell.find('`');
        const std::size_t close = open == std::string_view::npos ? open : cell.find('`', open + 1);
        messages.emplace_back(close == std::string_view::npos
                                  ? std::string("(no message in: ") + std::string(cell) + ")"
                                  : std::string(cell.substr(open + 1, close - open - 1)));
    }
    return messages;
}

// ---- the suite's checks, read from its sources ----

struct Check {
    std::string message;  // the fixed text the failure starts with
    std::size_t at;       // where the call is, in its source
};

// From `at`, just past an opening parenthesis: the arguments up to the
// matching close, split at top-level commas; `at` ends past the close.
std::vector<std::string> arguments(std::string_view source, std::size_t& at) {
    std::vector<std::string> args(1);
    int depth = 0;
    while (at < source.size()) {
        const char c = source[at];
        if (c == '"' || c == '\'') {
            const std::size_t from = at++;
            while (at < source.size() && source[at] != c) at += source[at] == '\\' ? std::size_t{2} : std::size_t{1};
            args.back().append(source.substr(from, ++at - from));
            continue;
        }
        ++at;
        if (c == ')' && depth == 0) return args;
        if (c == ',' && depth == 0) {
            args.emplace_back();
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        args.back() += c;
    }
    return args;
}

// An argument as the preprocessor spells it (#arg): white space runs outside
// literals become one space, none at either end.
std::string spelled(std::string_view arg) {
    std::string out;
    bool space = false;
    char quote = 0;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        const char c = arg[i];
        if (quote == 0 && std::isspace(static_cast<unsigned char>(c)) != 0) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
        if (quote != 0 && c == '\\' && i + 1 < arg.size()) {
            out += arg[++i];
        } else if (c == '"' || c == '\'') {
            if (quote == 0) {
                quote = c;
            } else if (quote == c) {
                quote = 0;
            }
        }
    }
    return out;
}

// The string literals a message expression starts with, joined and unescaped;
// empty when it starts with none.
std::string leading_literals(std::string_view expression) {
    std::string text;
    std::size_t i = 0;
    for (;;) {
        while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i])) != 0) ++i;
        if (i >= expression.size() || expression[i] != '"') return text;
        for (++i; i < expression.size() && expression[i] != '"'; ++i) {
            if (expression[i] != '\\') {
                text += expression[i];
                continue;
            }
            const char e = expression[++i];
            if (e == 'n') {
                text += '\n';
            } else if (e == 't') {
                text += '\t';
            } else {
                text += e;
            }
        }
        ++i;
    }
}

std::vector<Check> checks_in(std::string_view source) {
    static const std::regex call{R"(\bCHECK(_EQ)?(_MSG)?\s*\()"};
    std::vector<Check> checks;
    const std::string text{source};
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator{}; ++it) {
        const auto start = static_cast<std::size_t>(it->position());
        std::size_t at = start + static_cast<std::size_t>(it->length());
        const std::vector<std::string> args = arguments(source, at);
        const bool eq = (*it)[1].matched;
        const bool msg = (*it)[2].matched;
        std::string message;
        if (msg) {
            message = leading_literals(args.back());
            if (message.empty()) message = "(a message that starts with no literal: " + spelled(args.back()) + ")";
        } else if (eq && args.size() == 2) {
            message = "assertion failed: " + spelled(args[0]) + " == " + spelled(args[1]);
        } else {
            message = "assertion failed: " + spelled(args[0]);
        }
        checks.push_back({message, start});
    }
    return checks;
}

std::vector<fs::path> suite_sources() {
    std::vector<fs::path> sources;
    for (const auto& entry : fs::directory_iterator(HOOK_CHAIN_SUITE_SOURCES))
        if (entry.path().extension() == ".cpp") sources.push_back(entry.path());
    std::sort(sources.begin(), sources.end());
    return sources;
}

// The body of the case NAME as the suite writes it (`HOOK_CHAIN_CASE(NAME,`,
// or a plain `void NAME(`), or empty when there is none.
std::string_view function_body(std::string_view source, std::string_view name) {
    std::size_t head = source.find("HOOK_CHAIN_CASE(" + std::string(name) + ",");
    if (head == std::string_view::npos) head = source.find("void " + std::string(name) + "(");
    if (head == std::string_view::npos) return {};
    const std::size_t open = source.find('{', head);
    int depth = 0;
    for (std::size_t i = open; i < source.size(); ++i) {
        if (source[i] == '{') ++depth;
        if (source[i] == '}' && --depth == 0) return source.substr(open, i + 1 - open);
    }
    return {};
}

const std::vector<std::string>& cases() {
    static const std::vector<std::string> names = support::case_names(built::recorded_suite);
    return names;
}

TEST(ContractDoc, every_case_has_its_section_and_every_case_section_a_case) {
    ASSERT_EQ(cases().size(), 7u);
    for (const std::string& name : cases())
        EXPECT_FALSE(section_of(name).empty()) << "no section \"### `" << name << "`\" in docs/contract.md";
    static const std::regex heading{"\n### `([^`]+)`\n"};
    for (auto it = std::sregex_iterator(doc().begin(), doc().end(), heading); it != std::sregex_iterator{}; ++it)
        EXPECT_NE(std::find(cases().begin(), cases().end(), (*it)[1].str()), cases().end())
            << "docs/contract.md has a section for " << (*it)[1] << ", which is not a case of the suite";
}

TEST(ContractDoc, each_case_table_lists_the_case_checks_in_order_with_their_messages) {
    std::multiset<std::string> in_code;
    std::set<std::string> bodies_found;
    for (const fs::path& path : suite_sources()) {
        const std::string source = support::read_file(path);
        for (const Check& check : checks_in(source)) in_code.insert(check.message);
        for (const std::string& name : cases()) {
            const std::string_view body = function_body(source, name);
            if (body.empty()) continue;
            bodies_found.insert(name);
            std::vector<std::string> expected;
            for (const Check& check : checks_in(body)) expected.push_back(check.message);
            EXPECT_EQ(table_messages(section_of(name)), expected)
                << "the table of " << name << " in docs/contract.md against the checks of " << path.filename().string();
        }
    }
    ASSERT_FALSE(in_code.empty()) << "no CHECK found in " << HOOK_CHAIN_SUITE_SOURCES;
    // A case whose body this test cannot find would have its table go unchecked.
    for (const std::string& name : cases())
        EXPECT_TRUE(bodies_found.contains(name))
            << "no body of case " << name << " found in " << HOOK_CHAIN_SUITE_SOURCES;
    // Both ways, over the whole document: what is not under one of the seven
    // sections (the deeper tier) is held to the document's tables as a whole.
    const std::vector<std::string> listed = table_messages(doc());
    const std::multiset<std::string> in_doc(listed.begin(), listed.end());
    for (const std::string& message : in_code)
        EXPECT_TRUE(in_doc.count(message) >= in_code.count(message))
            << "a check of the suite whose message no table of docs/contract.md lists (as often): " << message;
    for (const std::string& message : in_doc)
        EXPECT_TRUE(in_code.contains(message))
            << "docs/contract.md lists a message no check of the suite has: " << message;
}

// ---- the runs and the sandbox, as the recording tove saw them ----

// The suite run once against the recorder, its records in the order of the runs.
const std::vector<Json>& records() {
    static const std::vector<Json> all = [] {
        const support::TempDir dir{"hook_chain_contract"};
        const support::ChildRun run{
            .program = built::recorded_suite,
            .args = {"--test-threads", "1"},
            .env = {{"HOOK_CHAIN_CONTRACT_RECORDS", dir.path().string()}, {"TOVE_SESSION_ID", std::nullopt}}};
        const driver::RunRecord result = support::run_child(run);
        EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes << result.stderr_bytes;
        std::vector<fs::path> paths;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().extension() == ".json") paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        std::vector<Json> parsed;
        parsed.reserve(paths.size());
        for (const fs::path& path : paths) parsed.push_back(Json::parse(support::read_file(path)));
        return parsed;
    }();
    return all;
}

// Whether the document shows `text` as a code span or as a fenced block of its own.
bool shows(const std::string& text) {
    return (!has(text, "\n") && has(doc(), "`" + text + "`")) || has(doc(), "```\n" + text + "\n```");
}

std::string escaped_line_ends(std::string text) { return replace_all(std::move(text), "\n", "\\n"); }

struct CaseRuns {
    std::string home;
    std::vector<const Json*> runs;
};

// The case's agent, the one perch in tovery, and its session, from its info.json.
struct Perch {
    std::string agent;
    std::string session;
};

Perch perch_of(const Json& sandbox) {
    static const std::regex info{"^\\.vesk/tovery/([^/]+)/info\\.json$"};
    static const std::regex session_member{R"re("session_id":"([^"]*)")re"};
    Perch perch;
    for (const Json& entry : sandbox) {
        const auto path = entry["path"].get<std::string>();
        std::smatch match;
        if (!std::regex_match(path, match, info)) continue;
        perch.agent = match[1];
        const auto bytes = entry["bytes"].get<std::string>();
        if (std::regex_search(bytes, match, session_member)) perch.session = match[1];
    }
    return perch;
}

// A spool row as the document's table has it: | `from_id` | `body` | 0 | 0 | 0 |
std::string spool_row_line(const Json& row) {
    std::string line = "|";
    for (std::size_t column = 0; column < row.size(); ++column) {
        const auto value = row[column].get<std::string>();
        line += column < 2 ? " `" + value + "` |" : " " + value + " |";
    }
    return line;
}

// Every entry of the sandbox as a case's first run found it, with its bytes
// and spool rows, is in the document: the agent's name as <agent>, the inbox
// file's time as <ns>, the tove's path as <tove>, the record's session and pid
// as <session> and <pid>.
void expect_sandbox_described(const Json& sandbox, const Perch& perch) {
    std::string tove_path = built::recorder;
    std::replace(tove_path.begin(), tove_path.end(), '\\', '/');
    static const std::regex pid{R"("pid":[0-9]+)"};
    static const std::regex inbox_file{"/inbox/[0-9]+-99999\\.msg$"};
    for (const Json& entry : sandbox) {
        std::string path =
            replace_all(entry["path"].get<std::string>(), ".vesk/tovery/" + perch.agent, ".vesk/tovery/<agent>");
        path = std::regex_replace(path, inbox_file, "/inbox/<ns>-99999.msg");
        EXPECT_TRUE(has(doc(), "`" + path + "`")) << "the sandbox entry " << path << " is not in docs/contract.md";
        if (entry.contains("bytes") && !entry["bytes"].get<std::string>().empty()) {
            auto bytes = replace_all(entry["bytes"].get<std::string>(), tove_path, "<tove>");
            bytes = replace_all(bytes, R"("tove_id":")" + perch.agent + '"', R"("tove_id":"<agent>")");
            bytes = replace_all(bytes, R"("session_id":")" + perch.session + '"', R"("session_id":"<session>")");
            bytes = std::regex_replace(bytes, pid, R"("pid":<pid>)");
            EXPECT_TRUE(shows(bytes)) << "the bytes of " << path << " are not in docs/contract.md: " << bytes;
        }
        if (entry.contains("rows")) {
            for (const Json& row : entry["rows"])
                EXPECT_TRUE(has(doc(), "\n" + spool_row_line(row) + "\n"))
                    << "the spool row " << spool_row_line(row) << " is not in docs/contract.md";
        }
    }
}

// Each run of a case: its command line and its input in the case's section,
// and the variables as the document gives them.
void expect_runs_described(const CaseRuns& runs, const std::string& section, const Perch& perch) {
    for (const Json* run : runs.runs) {
        std::string command = "tove";
        for (const Json& arg : (*run)["args"]) command += " " + arg.get<std::string>();
        const auto input = (*run)["stdin"].get<std::string>();
        const bool hook = (*run)["args"][0] != "deliver";
        EXPECT_TRUE(has(section, "`" + command + "`")) << "the section does not give the run `" << command << "`";
        const std::string input_shown = "`" + (hook ? input : escaped_line_ends(input)) + "`";
        EXPECT_TRUE(has(section, input_shown))
            << "the section does not give the input of `" << command << "`: " << input_shown;
        const Json& env = (*run)["env"];
        EXPECT_EQ(env["USERPROFILE"], runs.home) << "USERPROFILE is the sandbox home";
        EXPECT_EQ(env["VESK_HOME"], (fs::path(runs.home) / ".vesk").string()) << "VESK_HOME is $HOME/.vesk";
        if (hook)
            EXPECT_EQ(env["TOVE_SESSION_ID"], perch.session) << "a hook's TOVE_SESSION_ID is the agent's session";
        else
            EXPECT_TRUE(env["TOVE_SESSION_ID"].is_null()) << "deliver gets no TOVE_SESSION_ID of the suite's";
    }
}

TEST(ContractDoc, each_case_runs_and_sandbox_are_those_its_section_and_the_sandbox_table_describe) {
    // One thread: the cases run in name order, each one's runs together.
    std::vector<CaseRuns> by_case;
    for (const Json& record : records()) {
        const auto home = record["env"]["HOME"].get<std::string>();
        if (by_case.empty() || by_case.back().home != home) by_case.push_back({home, {}});
        by_case.back().runs.push_back(&record);
    }
    ASSERT_EQ(by_case.size(), cases().size()) << "one sandbox home per case";
    for (std::size_t i = 0; i < by_case.size(); ++i) {
        const std::string& name = cases()[i];
        SCOPED_TRACE("case " + name);
        const std::string section = section_of(name);
        const Json& sandbox = (*by_case[i].runs.front())["sandbox"];
        const Perch perch = perch_of(sandbox);
        ASSERT_FALSE(perch.agent.empty()) << "no perch in the sandbox of the first run";
        EXPECT_TRUE(has(section, "`" + perch.agent + "`")) << "the section does not name the agent " << perch.agent;
        EXPECT_TRUE(has(section, "`" + perch.session + "`"))
            << "the section does not name the session " << perch.session;
        expect_sandbox_described(sandbox, perch);
        expect_runs_described(by_case[i], section, perch);
    }
}

// ---- what the driver and the spool fixture say, from their code ----

TEST(ContractDoc, spool_statements_are_those_it_gives) {
    EXPECT_TRUE(has(doc(), "```sql\n" + std::string(fixtures::spool_table_sql) + "\n```"))
        << "the table statement differs from fixtures::spool_table_sql";
    for (const std::string_view sql :
         {fixtures::spool_insert_sql, fixtures::spool_delivered_sql, fixtures::spool_pending_sql})
        EXPECT_TRUE(has(doc(), "`" + std::string(sql) + "`")) << sql;
}

TEST(ContractDoc, step_messages_and_the_cut_note_are_those_it_gives) {
    const support::TempDir home{"hook_chain_contract_home"};
    const fs::path missing = home.path() / "no-such-tove";
    const driver::Tove nothing{missing, home.path(), std::nullopt, nullptr};
    // "failed to spawn hook-check: cannot spawn PATH: <reason>" as the document
    // writes it: the path as PATH, the reason as "...".
    const auto as_written = [&](const std::string& what) {
        const std::string with_path = replace_all(what, missing.string(), "PATH");
        return with_path.substr(0, with_path.find("PATH: ") + 6) + "...";
    };
    const auto step_message = [&](auto&& run) {
        try {
            run();
        } catch (const driver::ToveError& error) {
            return as_written(error.what());
        }
        return std::string("(it started)");
    };
    for (const std::string& message : {step_message([&] { driver::run_hook_check(nothing, "s"); }),
                                       step_message([&] { driver::run_hook_idle(nothing, "s"); }),
                                       step_message([&] { driver::deliver(nothing, "a", "b", ""); })})
        EXPECT_TRUE(has(doc(), "`" + message)) << message;

    const driver::Tove hanging{built::fake_hang, home.path(), std::chrono::milliseconds{1}, nullptr};
    try {
        driver::run_hook_check(hanging, "s");
        ADD_FAILURE() << "the hanging tove ended";
    } catch (const driver::ToveError& error) {
        const std::string message = replace_all(error.what(), "0.001", "SECS");
        EXPECT_TRUE(has(doc(), "`" + message + "`")) << message;
    }

    const std::string note = replace_all(driver::cut_note("standard output", 987654321), "987654321", "N");
    EXPECT_TRUE(has(doc(), "`" + note + "`")) << note;
}

}  // namespace
