# The sanitizers our own targets are built with. Developer builds default to
# ASan and UBSan (without its vptr check, below); another build can ask for
# others (scripts/test builds the runner's and the driver's tests once with
# HOOK_CHAIN_SANITIZERS=thread).
if(HOOK_CHAIN_DEVELOPER)
  set(hook_chain_default_sanitizers address undefined)
else()
  set(hook_chain_default_sanitizers "")
endif()
set(HOOK_CHAIN_SANITIZERS "${hook_chain_default_sanitizers}" CACHE STRING
  "Sanitizers for hook_chain's own targets, a list (address;undefined, thread, ...); empty for none")

# hook_chain_sanitize(target): builds TARGET with HOOK_CHAIN_SANITIZERS, per
# target rather than through global flags, so third-party code (GTest) and the
# fake toves stay as they are. Every object of one executable must agree: call
# it on every library and executable of ours, so an executable that links a
# sanitized library is itself linked with the runtime the library needs (which
# the link options below also carry to it), and ThreadSanitizer sees our code
# on every thread.
function(hook_chain_sanitize target)
  if(NOT HOOK_CHAIN_SANITIZERS)
    return()
  endif()
  list(JOIN HOOK_CHAIN_SANITIZERS "," sanitizers)
  set(left_out "")
  # UBSan's vptr check probes memory through a pipe it opens without
  # close-on-exec. The posix os/ layer cannot close every other descriptor in
  # a child, so a tove spawned on another thread during a probe got both ends
  # of that pipe (a rare failure of
  # RunProcess.concurrent_children_hold_only_their_own_three_pipes). Every
  # build leaves the check out, not only posix: the posix build reuses the dev
  # build's objects only where their flags are the same.
  if("undefined" IN_LIST HOOK_CHAIN_SANITIZERS)
    set(left_out -fno-sanitize=vptr)
  endif()
  target_compile_options(${target} PRIVATE -fsanitize=${sanitizers} ${left_out} -fno-omit-frame-pointer
                                           -fno-sanitize-recover=all)
  target_link_options(${target} PUBLIC -fsanitize=${sanitizers})
endfunction()
