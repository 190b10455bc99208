#pragma once
// The subcommands; each returns the process exit status.

#include <string_view>

namespace tove {

// Queues standard input as one message from `sender` in `agent`'s spool and
// raises .has-messages. Refuses, writing nothing, a bad name, an agent without
// a perch (or whose perch is a link), and a message too large for one check.
int deliver(std::string_view agent, std::string_view sender);

// Hook commands: they read the hook event on standard input and always return
// 0; problems are explained on standard error, never passed to the host.
int hook_check();
int hook_idle();

}  // namespace tove
