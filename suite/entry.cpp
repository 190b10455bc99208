// The main() of every suite executable: hook_chain against the tove that
// executable was built to test, whose path built_tove.hpp holds (generated for
// each executable by hook_chain_add_suite, cmake/HookChainSuite.cmake).

#include "built_tove.hpp"
#include "suite/main.hpp"

int main(int argc, char** argv) { return suite::run_hook_chain(argc, argv, built::tove_path()); }
