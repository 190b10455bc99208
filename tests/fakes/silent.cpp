// Prints nothing at all and succeeds.
#include "fake.hpp"

int main() { fake::read_input(); }
