#pragma once
// Sets a variable of the test process's own environment for one test and puts
// the old value back. setenv is not thread-safe: only while no other thread
// of ours runs.

#include <cstdlib>
#include <optional>
#include <string>

namespace support {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see above
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see above
        else
            ::unsetenv(name_);  // NOLINT(concurrency-mt-unsafe): see above
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace support
