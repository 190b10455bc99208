#pragma once
// Capturing what a case prints. std::cout, std::cerr and std::clog are shared by
// every case thread, so the capture is per thread: while a case runs, what its
// thread writes to them lands in that case's own text, and what any other thread
// writes goes on to the original stream.
//
// Only the three C++ streams are covered; printf and writes to file descriptors
// 1 and 2 from a case go straight through.

#include <memory>
#include <string>

namespace runner {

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

// On the calling thread, while it lives: output to the three streams is
// appended to `into`. Without a CaptureStreams installed it has no effect.
class ThreadCapture {
public:
    explicit ThreadCapture(std::string& into);
    ~ThreadCapture();
    ThreadCapture(const ThreadCapture&) = delete;
    ThreadCapture& operator=(const ThreadCapture&) = delete;

private:
    std::string* previous_;
};

}  // namespace runner
