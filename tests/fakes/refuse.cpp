// Refuses at once, the way a deliver that rejects its arguments does: a reason
// on standard error and exit 1, its input never read.
#include "fake.hpp"

int main() {
    fake::write_all(2, "deliver: no agent named chain-agent\n");
    return 1;
}
