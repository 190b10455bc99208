// Ends with exit code 3.
#include "fake.hpp"

int main() {
    fake::read_input();
    return 3;
}
