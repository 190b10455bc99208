# hook_chain_warnings(target): the warnings we keep clean, per target rather than
# through global flags, so third-party code is not held to them.
function(hook_chain_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(HOOK_CHAIN_DEVELOPER)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
