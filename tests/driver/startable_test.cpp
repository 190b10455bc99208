// A tove that cannot start: the note names the cause, for each way a path can
// fail to be a program, and says nothing about one that starts.
#include "driver/startable.hpp"
#include "driver/tove.hpp"

#include "support/built.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One way a file can fail to be a program. The name serves as both the file name in the temporary
// directory and the trace label, so it must be unique within the table. The note is compared
// exactly, so a change to the driver's wording has to be made here too.
struct Unstartable {
    std::string name;
    std::string content;  // written as the file, mode 0755 (0600 when not executable)
    std::string note;     // what follows the path
    bool executable = true;
};

// Each row becomes a real file that is checked twice: why_cannot_start must give the exact note,
// and run_hook must then fail in practice, so the diagnosis cannot drift from what the system
// does. Paths that are not regular files follow the table.
TEST(Startable, names_why_a_tove_cannot_start_and_it_indeed_cannot) {
#ifdef _WIN32
    GTEST_SKIP() << "scripts, #! lines and execute permission are POSIX's";
#endif
    const support::TempDir dir;
    // In the crlf row the content holds a real carriage return, while the note spells it as a
    // backslash and an r, so that it is visible in a message.
    const std::vector<Unstartable> unstartable{
        {"no-shebang", "echo hello\n",
         " is neither a program nor a script that starts with a #! line, so the system will not run it (Exec "
         "format error). If it is a script, make its first line name its interpreter, such as #!/bin/sh"},
        {"env-nosuch", "#!/usr/bin/env hook-chain-nosuch\n",
         " is a script whose first line is #!/usr/bin/env hook-chain-nosuch: env finds no hook-chain-nosuch on "
         "PATH. Install it, or name its absolute path in that line"},
        {"missing-interpreter", "#!/nonexistent/sh -e\n",
         " is a script whose first line is #!/nonexistent/sh -e: nothing exists at /nonexistent/sh. Name an "
         "interpreter this machine has in that line"},
        {"crlf", "#!/bin/sh\r\necho hello\r\n",
         " is a script whose first line is #!/bin/sh\\r: the line ends with a carriage return (the file has "
         "Windows line ends), so the system looks for an interpreter whose name ends with one. Save the script "
         "with Unix line ends"},
        {"empty", "", " is empty. Build your tove there, or give the path where it is"},
        {"not-executable", "#!/bin/sh\n", " may not be executed (no execute permission). Make it executable: chmod +x ",
         false},
    };
    for (const Unstartable& row : unstartable) {
        SCOPED_TRACE(row.name);
        const fs::path path = dir / row.name;
        support::write_file(path, row.content);
        // The mode is replaced as a whole, whatever the file was created with. The not-executable
        // row is otherwise a valid script, so 0600 is all that stops it.
        fs::permissions(path, row.executable ? fs::perms(0755) : fs::perms(0600));
        std::string expected = path.string() + row.note;
        // This note ends in a chmod command that repeats the path, which is known only once the
        // temporary directory exists.
        if (row.name == "not-executable") expected += path.string();
        EXPECT_EQ(driver::why_cannot_start(path).value_or("(nothing)"), expected);
        // It cannot start; env, which does, ends at once with 127 as a shell
        // does for a command it cannot find.
        const driver::Tove tove{path, dir.path(), {}, nullptr};
        if (row.name == "env-nosuch")
            EXPECT_EQ(driver::run_hook(tove, driver::Hook::check, "s").exit_code, 127);
        else
            EXPECT_THROW(driver::run_hook(tove, driver::Hook::check, "s"), driver::ToveError) << "it started after all";
    }
    EXPECT_EQ(driver::why_cannot_start(dir.path()).value_or("(nothing)"),
              dir.path().string() + " is a directory, not a program. Give the path of the tove executable inside it");
    EXPECT_EQ(
        driver::why_cannot_start(dir / "missing").value_or("(nothing)"),
        "nothing exists at " + (dir / "missing").string() + ". Build your tove there, or give the path where it is");
    // The target must stay uncreated. The link itself exists, so this case needs a different note
    // from the plain missing path above.
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_EQ(driver::why_cannot_start(dir / "dangling").value_or("(nothing)"),
              (dir / "dangling").string() +
                  " is a link to something that does not exist. Point it at your tove, or give tove's own path");
}

TEST(Startable, says_nothing_of_a_tove_that_starts) {
#ifdef _WIN32
    GTEST_SKIP() << "scripts are POSIX's";
#endif
    const support::TempDir dir;
    support::write_file(dir / "sh-script", "#!/bin/sh\nexit 0\n");
    // With -S, env splits the rest of the line into sh and -e, so the program to look for is sh,
    // not the option or the whole string.
    support::write_file(dir / "env-script", "#!/usr/bin/env -S sh -e\nexit 0\n");
    for (const fs::path& path : {fs::path(built::fake_exit3), dir / "sh-script", dir / "env-script"}) {
        SCOPED_TRACE(path.string());
        // Only the scripts written here get their mode set; the built program lies outside the
        // directory and is left alone.
        if (path.parent_path() == dir.path()) fs::permissions(path, fs::perms::owner_all);
        EXPECT_EQ(driver::why_cannot_start(path).value_or("(nothing)"), "(nothing)");
        // Only starting counts here: the result is dropped, so a script's exit status does not
        // matter.
        EXPECT_NO_THROW(driver::run_hook(driver::Tove{path, dir.path(), {}, nullptr}, driver::Hook::check, "s"));
    }
}

}  // namespace
