// Writes 1 MiB to standard output before it reads anything, then reads its whole
// input and reports its size on standard error. A driver that wrote all of a
// large input before reading would wait for this fake as it waits for the driver.
#include "fake.hpp"

int main() {
    fake::write_all(1, std::string(std::size_t{1024} * 1024, 'w'));
    const std::string input = fake::read_input();
    fake::write_all(2, std::to_string(input.size()));
}
