#include "runner/capture.hpp"

#include "runner/note.hpp"
#include "runner/report/output.hpp"

#include "os/fd.hpp"

#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>

namespace runner {
namespace {

// The case running on this thread: where its notes go, and where its output
// goes when it is captured.
thread_local CaseLog* thread_log = nullptr;
thread_local CaseLog* thread_sink = nullptr;

// Serialises what reaches the original buffers: they are not all safe to share.
std::mutex forward_mutex;

}  // namespace

// The buffers that stand in for the standard streams' own while the run lasts.
// DispatchBuf is nested here rather than kept in the anonymous namespace: where
// sources are compiled in batches, GCC takes this file for a header, and a type
// the header names may not hold members of a type with internal linkage
// (-Wsubobject-linkage).
struct CaptureStreams::Installed {
    // Unbuffered on purpose: with no put area every write reaches xsputn or
    // overflow at once, so there is no shared buffer for threads to race on and
    // the choice of destination is made by the thread that wrote.
    class DispatchBuf final : public std::streambuf {
    public:
        DispatchBuf(std::streambuf* original, int fd, std::string what)
            : original_(original), fd_(fd), what_(std::move(what)) {}
        std::streambuf* original() const { return original_; }

    protected:
        std::streamsize xsputn(const char* text, std::streamsize count) override {
            if (CaseLog* sink = thread_sink) {
                sink->print(std::string_view{text, static_cast<std::size_t>(count)});
                return count;
            }
            // Straight to the descriptor, as the report goes: in step with it, and
            // waiting where stdio would drop text on a non-blocking descriptor.
            // Whatever the original buffer still holds goes first.
            const std::lock_guard lock{forward_mutex};
            if (original_->pubsync() != 0) return 0;
            try {
                report::write_all(fd_, std::string_view{text, static_cast<std::size_t>(count)}, what_);
            } catch (const std::system_error&) {
                return 0;
            }
            return count;
        }

        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
            const char ch = traits_type::to_char_type(c);
            return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
        }

        int sync() override {
            if (thread_sink != nullptr) return 0;
            const std::lock_guard lock{forward_mutex};
            return original_->pubsync();
        }

    private:
        std::streambuf* original_;
        int fd_;
        std::string what_;
    };

    DispatchBuf out{std::cout.rdbuf(), os::stdout_fd, "standard output"};
    DispatchBuf err{std::cerr.rdbuf(), os::stderr_fd, "standard error"};
    DispatchBuf log{std::clog.rdbuf(), os::stderr_fd, "standard error"};
};

CaptureStreams::CaptureStreams() {
    // Whatever the streams hold from before the run goes out first, in order.
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    installed_ = std::make_unique<Installed>();
    std::cout.rdbuf(&installed_->out);
    std::cerr.rdbuf(&installed_->err);
    std::clog.rdbuf(&installed_->log);
}

CaptureStreams::~CaptureStreams() {
    std::clog.rdbuf(installed_->log.original());
    std::cerr.rdbuf(installed_->err.original());
    std::cout.rdbuf(installed_->out.original());
    std::cout.flush();
}

void CaseLog::print(std::string_view text) {
    const std::lock_guard lock{mutex_};
    printed_.append(text);
}

void CaseLog::note(std::string note) {
    const std::lock_guard lock{mutex_};
    notes_.push_back(std::move(note));
}

std::string CaseLog::printed() const {
    const std::lock_guard lock{mutex_};
    return printed_;
}

std::vector<std::string> CaseLog::notes() const {
    const std::lock_guard lock{mutex_};
    return notes_;
}

ThreadCapture::ThreadCapture(CaseLog& into, bool capture) : previous_log_(thread_log), previous_sink_(thread_sink) {
    thread_log = &into;
    thread_sink = capture ? &into : nullptr;
}

ThreadCapture::~ThreadCapture() {
    thread_sink = previous_sink_;
    thread_log = previous_log_;
}

void note(std::string_view text) {
    // Outside a case (bench_floor runs the cases without the runner) a note
    // has no report to go to.
    if (CaseLog* log = thread_log) log->note(std::string{text});
}

}  // namespace runner
