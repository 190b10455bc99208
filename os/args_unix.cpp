// Unix hands a program its arguments and variables as bytes, which the suite
// takes as they are.
#include "os/args.hpp"

#include <cstdlib>

namespace os {

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) out.emplace_back(argv[i]);
    return out;
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the suite never sets one
    return value != nullptr ? std::optional<std::string>{value} : std::nullopt;
}

}  // namespace os
