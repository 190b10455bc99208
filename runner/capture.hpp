#pragma once
// Capturing what a case prints. std::cout, std::cerr and std::clog are shared by
// every case thread, so the capture is per thread: while a case runs, what its
// thread writes to them lands in that case's own text, and what any other thread
// writes goes on to the original stream.
//
// Only the three C++ streams are covered; printf and writes to file descriptors
// 1 and 2 from a case go straight through.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// What one case has said so far: what it printed (when captured) and its
// notes. Its own thread appends; another may read it while the case still
// runs, which an interrupted run's report does for a case that does not end.
class CaseLog {
public:
    void print(std::string_view text);
    void note(std::string note);
    std::string printed() const;
    std::vector<std::string> notes() const;

private:
    mutable std::mutex mutex_;
    std::string printed_;
    std::vector<std::string> notes_;
};

// Installs the dispatching buffers for its lifetime and restores the original
// ones afterwards. One at a time; no case thread may outlive it. Without any
// ThreadCapture everything goes straight through, flushed write by write.
class CaptureStreams {
public:
    CaptureStreams();
    ~CaptureStreams();
    CaptureStreams(const CaptureStreams&) = delete;
    CaptureStreams& operator=(const CaptureStreams&) = delete;

private:
    struct Installed;
    std::unique_ptr<Installed> installed_;
};

// On the calling thread, while it lives: runner::note() goes to `into`, and
// with `capture`, so does output to the three streams (without a
// CaptureStreams installed, output is never captured).
class ThreadCapture {
public:
    ThreadCapture(CaseLog& into, bool capture);
    ~ThreadCapture();
    ThreadCapture(const ThreadCapture&) = delete;
    ThreadCapture& operator=(const ThreadCapture&) = delete;

private:
    CaseLog* previous_log_;
    CaseLog* previous_sink_;
};

}  // namespace runner
