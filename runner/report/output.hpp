#pragma once
// Where a report goes. Every write is checked: a report that silently loses
// lines is worse than a run that stops with an error.

#include <string>
#include <string_view>
#include <vector>

namespace runner::report {

class Output {
public:
    virtual ~Output() = default;
    // Writes all of `text` or throws std::system_error.
    virtual void write(std::string_view text) = 0;
    // The same for a text a person reads in a shorter form: `for_a_person`
    // where a person reads it, `whole` where the whole is kept (--logfile).
    virtual void write_sized(std::string_view for_a_person, std::string_view /*whole*/) { write(for_a_person); }
};

// Writes with write(2) straight to file descriptors, never through std::cout,
// so capturing the cases' output can never swallow the report.
class FdOutput final : public Output {
public:
    // A plain target gets the text without its colour: the console formats'
    // SGR sequences (ESC [ ... m) left out. Nothing else in a report holds an
    // escape byte: what cases print reaches it with its controls made visible.
    enum Kind { as_is, plain };
    // `what` names the target in errors: "cannot write <what>". A target
    // that keeps the whole gets the whole of what write_sized writes.
    void add(int fd, std::string what, Kind kind = as_is, bool keeps_whole = false);
    void write(std::string_view text) override;
    void write_sized(std::string_view for_a_person, std::string_view whole) override;

private:
    struct Target {
        int fd;
        std::string what;
        Kind kind;
        bool keeps_whole;
    };
    static void write_to(const Target& target, std::string_view text);
    std::vector<Target> targets_;
};

// `text` without its SGR sequences.
std::string without_color(std::string_view text);

// Writes all of `text` to `fd`, retrying short writes and EINTR and waiting
// while a non-blocking `fd` is full; throws
// std::system_error "cannot write <what>".
void write_all(int fd, std::string_view text, const std::string& what);

}  // namespace runner::report
