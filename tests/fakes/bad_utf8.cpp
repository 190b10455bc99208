// Prints ill-formed UTF-8: a stray continuation byte on stdout, a sequence cut
// short by the end on stderr.
#include "fake.hpp"

int main() {
    fake::read_input();
    fake::write_all(1, "f\x80o");
    fake::write_all(2, "a\xE2\x82");
}
