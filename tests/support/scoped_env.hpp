#pragma once
// Sets a variable of the test process's own environment for one test and puts
// the old value back. setenv is not thread-safe: only while no other thread
// of ours runs.

#include <cstdlib>
#include <optional>
#include <string>

namespace support {

#ifdef _WIN32
// _putenv_s changes the system's copy too, which children inherit; an empty
// value removes the variable.
inline void set_variable(const char* name, const char* value) { (void)::_putenv_s(name, value); }
inline void unset_variable(const char* name) { (void)::_putenv_s(name, ""); }
#else
inline void set_variable(const char* name, const char* value) {
    ::setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe): see above
}
inline void unset_variable(const char* name) {
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): see above
}
#endif

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set_variable(name, value.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            set_variable(name_, old_->c_str());
        else
            unset_variable(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace support
