// Writes 8 MiB to each of stdout and stderr, alternating in 64 KiB pieces, so a
// reader that drains one stream before the other leaves it stuck on a full pipe.
// Byte i of stdout is 'a' + i % 26, of stderr 'A' + i % 26.
#include "fake.hpp"

int main() {
    fake::read_input();
    constexpr std::size_t total = std::size_t{8} * 1024 * 1024;
    constexpr std::size_t piece = std::size_t{64} * 1024;
    std::string out(piece, '\0');
    std::string err(piece, '\0');
    for (std::size_t start = 0; start < total; start += piece) {
        for (std::size_t i = 0; i < piece; ++i) {
            out[i] = static_cast<char>('a' + (start + i) % 26);
            err[i] = static_cast<char>('A' + (start + i) % 26);
        }
        fake::write_all(1, out);
        fake::write_all(2, err);
    }
}
