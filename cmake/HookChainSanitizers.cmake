# The sanitizers our own targets are built with. Developer builds default to
# ASan and UBSan; another build can ask for others (scripts/test builds the
# runner's and the driver's tests once with HOOK_CHAIN_SANITIZERS=thread).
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
  target_compile_options(${target} PRIVATE -fsanitize=${sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(${target} PUBLIC -fsanitize=${sanitizers})
endfunction()
