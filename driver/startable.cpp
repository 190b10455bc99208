/*
 * Finds out why a program would not start by looking at its file, without running it. The checks
 * go from the path to the kind of file, its execute permission and then its first bytes, and the
 * first fault found becomes the message. A script is followed further, to its interpreter and,
 * when that is env, to the program env would run. Nothing is kept between calls; the answer holds
 * for the file system and PATH as they are at that moment.
 */
#include "driver/startable.hpp"

#include "os/fd.hpp"
#include "os/files.hpp"
#include "text/escape.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace driver {
namespace {

namespace fs = std::filesystem;

// Escaping keeps a control character in a path visible in the message, where printed raw it could
// garble the text around it.
std::string path_text(const fs::path& path) { return text::escape_controls(path.string(), text::Breaks::escaped); }

// Whether `path` names a regular file this process may execute.
bool runnable(const fs::path& path) {
    os::FileStatus status;
    // The kind may be read only once os::status has returned 0. It is needed beside the
    // permission, since a directory can carry execute permission too.
    return os::status(path, status) == 0 && status.kind == os::FileKind::regular && os::may_execute(path);
}

// NAME as a shell finds it on PATH, or empty.
fs::path on_path(const std::string& name) {
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): the suite never sets variables
    std::string_view dirs = path != nullptr ? path : "";
    // An empty entry stands for the current directory: with PATH=/a::/b and the name sh, the
    // candidates are /a/sh, ./sh and /b/sh. An unset PATH counts as one empty entry.
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
        if (runnable(candidate)) return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// What is wrong with a #! line (the bytes after "#!", up to its end), if anything.
std::optional<std::string> shebang_fault(const fs::path& program, std::string_view line) {
    const std::string where =
        path_text(program) + " is a script whose first line is #!" + text::escape_controls(line, text::Breaks::escaped);
    // This has to come before the lookup of the interpreter, which would fail on the name with its
    // carriage return and report a missing file without the real cause.
    if (line.ends_with('\r'))
        return where +
               ": the line ends with a carriage return (the file has Windows line ends), so the system "
               "looks for an interpreter whose name ends with one. Save the script with Unix line ends";
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return where + ", which names no interpreter. Name one, such as #!/bin/sh";
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    const fs::path interpreter{std::string(line.substr(0, end))};
    if (!runnable(interpreter)) {
        std::error_code ec;
        const bool there = fs::exists(interpreter, ec);
        return where + ": " +
               (there ? "the interpreter " + path_text(interpreter) + " cannot be executed"
                      : "nothing exists at " + path_text(interpreter)) +
               ". Name an interpreter this machine has in that line";
    }
    if (interpreter.filename() != "env" || end == std::string_view::npos) return std::nullopt;
    // #!/usr/bin/env NAME: env looks NAME up on PATH, as tove's PATH is ours.
    std::string_view rest = line.substr(end);
    // Finds the first word that env would run. For "/usr/bin/env -S LANG=C python3" the words -S
    // and LANG=C are skipped and python3 is looked up. When the words run out there is nothing to
    // check, so no fault is reported.
    while (true) {
        const std::size_t word = rest.find_first_not_of(" \t");
        if (word == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(word);
        const std::string name{rest.substr(0, rest.find_first_of(" \t"))};
        if (name.starts_with('-') || name.find('=') != std::string::npos) {  // env's options and assignments
            rest.remove_prefix(name.size());
            continue;
        }
        // env runs a name with a slash as it is, and looks any other up on PATH.
        const bool as_is = name.find('/') != std::string::npos;
        if (as_is ? runnable(name) : !on_path(name).empty()) return std::nullopt;
        return where + ": env finds no " + text::escape_controls(name, text::Breaks::escaped) +
               (as_is ? " it can run" : " on PATH") + ". Install it, or name its absolute path in that line";
    }
}

}  // namespace

// An empty result means that no fault was found, not that the start will succeed.
std::optional<std::string> why_cannot_start(const fs::path& program) {
    const std::string name = path_text(program);
    os::FileStatus status;
    if (const int error = os::status(program, status); error != 0) {
        os::FileStatus link;
        // The second look, at the path itself without following it, tells a dangling link from a
        // path where nothing exists.
        if ((error == ENOENT || error == ENOTDIR) && os::status(program, link, false) == 0)
            return name + " is a link to something that does not exist. Point it at your tove, or give tove's own path";
        if (error == ENOENT || error == ENOTDIR)
            return "nothing exists at " + name + ". Build your tove there, or give the path where it is";
        return name + " cannot be looked at: " + std::generic_category().message(error);
    }
    if (status.kind == os::FileKind::directory)
        return name + " is a directory, not a program. Give the path of the tove executable inside it";
    if (status.kind != os::FileKind::regular) return name + " is not a regular file, so it cannot be a program";
    if (!os::may_execute(program))
        return name + " may not be executed (no execute permission). Make it executable: chmod +x " + name;
    const os::Fd fd = os::open_file(program, os::OpenFor{.block = false});
    if (!fd.valid()) return std::nullopt;  // unreadable but executable: let the system judge
    std::array<char, 256> head{};
    const long got = os::read_some(fd.get(), head.data(), head.size());
    if (got < 0) return std::nullopt;
    const std::string_view bytes{head.data(), static_cast<std::size_t>(got)};
    if (bytes.empty()) return name + " is empty. Build your tove there, or give the path where it is";
    if (bytes.starts_with("#!")) {
        std::string_view line = bytes.substr(2);
        // Without a line feed in the bytes read, all of them after #! count as the line.
        line = line.substr(0, line.find('\n'));
        return shebang_fault(program, line);
    }
    // The headers of the programs the three systems run.
    constexpr std::array<std::string_view, 6> programs{
        "\x7f"
        "ELF",
        "\xcf\xfa\xed\xfe",
        "\xce\xfa\xed\xfe",
        "\xca\xfe\xba\xbe",
        "\xbe\xba\xfe\xca",
        "MZ"};
    // A file shorter than a header does not match it. The views are built from plain literals, so
    // a header containing a zero byte would be cut off there.
    for (const std::string_view magic : programs)
        if (bytes.starts_with(magic)) return std::nullopt;
    return name +
           " is neither a program nor a script that starts with a #! line, so the system will not run it "
           "(Exec format error). If it is a script, make its first line name its interpreter, such as "
           "#!/bin/sh";
}

}  // namespace driver
