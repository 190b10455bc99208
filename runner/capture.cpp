#include "runner/capture.hpp"

#include <iostream>
#include <mutex>
#include <streambuf>

namespace runner {
namespace {

thread_local std::string* thread_sink = nullptr;

// Serialises what reaches the original buffers: they are not all safe to share.
std::mutex forward_mutex;

// Unbuffered on purpose: with no put area every write reaches xsputn or
// overflow at once, so there is no shared buffer for threads to race on and
// the choice of destination is made by the thread that wrote.
class DispatchBuf final : public std::streambuf {
public:
    explicit DispatchBuf(std::streambuf* original) : original_(original) {}
    std::streambuf* original() const { return original_; }

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        if (std::string* sink = thread_sink) {
            sink->append(text, static_cast<std::size_t>(count));
            return count;
        }
        const std::lock_guard lock{forward_mutex};
        const std::streamsize written = original_->sputn(text, count);
        // The report goes out with write(2); flushing at once keeps what is
        // forwarded (all of it under --nocapture) in step with it.
        return original_->pubsync() == 0 ? written : 0;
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
};

}  // namespace

struct CaptureStreams::Installed {
    DispatchBuf out{std::cout.rdbuf()};
    DispatchBuf err{std::cerr.rdbuf()};
    DispatchBuf log{std::clog.rdbuf()};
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

ThreadCapture::ThreadCapture(std::string& into) : previous_(thread_sink) { thread_sink = &into; }

ThreadCapture::~ThreadCapture() { thread_sink = previous_; }

}  // namespace runner
